/* An NSS hosts module that answers every IPv4 lookup with 127.0.0.2, whatever /etc/hosts says:
 * a program that loads it listens on, or dials, that address. scripts/check-static-binary puts it
 * into an empty root as the host's libnss_nimbreltest.so.2 and names it first for hosts, to show
 * that the static receiver never loads the host's modules. Built without the C library (nothing
 * of it is called), so that a static program's loader can take it. */
#include <netdb.h>
#include <nss.h>
#include <stddef.h>

enum nss_status _nss_nimbreltest_gethostbyname2_r(const char* name, int family,
                                                  struct hostent* result, char* buffer,
                                                  size_t length, int* errnop, int* h_errnop) {
  (void)name;
  /* The address list (one entry and its end), an empty alias list and four bytes of address. */
  if (family != AF_INET || length < 3 * sizeof(char*) + 4) {
    *errnop = 2; /* ENOENT */
    *h_errnop = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
  }
  char** list = (char**)buffer;
  char* address = buffer + 3 * sizeof(char*);
  address[0] = 127;
  address[1] = 0;
  address[2] = 0;
  address[3] = 2;
  list[0] = address;
  list[1] = NULL;
  list[2] = NULL;
  result->h_name = (char*)"nimbreltest";
  result->h_aliases = &list[2];
  result->h_addrtype = family;
  result->h_length = 4;
  result->h_addr_list = list;
  return NSS_STATUS_SUCCESS;
}

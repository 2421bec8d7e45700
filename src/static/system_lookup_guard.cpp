// The static flavour's guard (linked into its agent and nimbrel-check, and into the receiver for
// all but getaddrinfo) against the C library's name-service functions and its user database. In a
// static program they would load the host's NSS modules, built for another C library, at run
// time. Nothing of ours calls them: libcurl resolves through c-ares and hands it numeric ports.
// What still refers to them are paths the agent never takes (OpenSSL's BIO_lookup_ex,
// BIO_gethostbyname and its address-to-name helpers, which only its own socket utilities use;
// c-ares' service-name and service-port lookups, skipped for numeric ports; its ares_getnameinfo;
// OpenSSL's loader of engine and provider modules), and libpq's look-up of the user the receiver
// runs as. The released programs are linked with --wrap for each of them, so those references
// land here and fail as "not found", and the C library's own functions are not even in the binary
// (scripts/check-static-linking looks with nm).
#include <dlfcn.h>
#include <netdb.h>
#include <pwd.h>

#include <cerrno>

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
  if (result != nullptr) *result = nullptr;
  return EAI_FAIL;
}

// Only ever handed what getaddrinfo gave back, and that is always nothing.
void __wrap_freeaddrinfo(struct addrinfo*) {}

int __wrap_getnameinfo(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
  return EAI_FAIL;
}

struct hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

struct servent* __wrap_getservbyname(const char*, const char*) {
  return nullptr;
}

int __wrap_getservbyname_r(const char*, const char*, struct servent*, char*, size_t,
                           struct servent** result) {
  if (result != nullptr) *result = nullptr;
  return ENOENT;
}

int __wrap_getservbyport_r(int, const char*, struct servent*, char*, size_t,
                           struct servent** result) {
  if (result != nullptr) *result = nullptr;
  return ENOENT;
}

// libpq asks for the user it runs as when the receiver's -db names no user, and for its home
// folder's .pgpass. Users may come from any NSS module (a unit's DynamicUser= from nss-systemd),
// so the static programs know none: "not found".
struct passwd* __wrap_getpwuid(uid_t) {
  return nullptr;
}

int __wrap_getpwuid_r(uid_t, struct passwd*, char*, size_t, struct passwd** result) {
  if (result != nullptr) *result = nullptr;
  return 0;
}

void* __wrap_dlopen(const char*, int) {
  return nullptr;
}

}  // extern "C"

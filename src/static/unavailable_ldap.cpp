// Linked after libpq in the static flavour. Debian's libpq looks a service up over LDAP when the
// service file names an ldap:// URL; OpenLDAP's library is not linked into a static program, so
// these stand-ins fail from the first call: ldap_init gives no handle, libpq reports "could not
// create LDAP structure" and the connection is not made. The types are OpenLDAP's (ldap.h).
#include <cstddef>

extern "C" {

void* ldap_init(const char*, int) {
  return nullptr;
}

int ldap_set_option(void*, int, const void*) {
  return -1;  // LDAP_OPT_ERROR
}

int ldap_simple_bind(void*, const char*, const char*) {
  return -1;
}

int ldap_result(void*, int, int, void*, void** message) {
  if (message != nullptr) *message = nullptr;
  return -1;
}

int ldap_search_st(void*, const char*, int, const char*, char**, int, void*, void** message) {
  if (message != nullptr) *message = nullptr;
  return 0x34;  // LDAP_UNAVAILABLE
}

int ldap_count_entries(void*, void*) {
  return -1;
}

void* ldap_first_entry(void*, void*) {
  return nullptr;
}

void* ldap_get_values_len(void*, void*, const char*) {
  return nullptr;
}

void ldap_value_free_len(void*) {}

int ldap_msgfree(void*) {
  return 0;
}

int ldap_unbind(void*) {
  return 0;
}

const char* ldap_err2string(int) {
  return "LDAP is not built into this static program";
}

}  // extern "C"

// Linked after libpq in the static flavour. Debian's libpq is built with GSSAPI, and MIT Kerberos
// ships no static archives, so a static program has no GSSAPI: these stand-ins answer every call
// as a GSSAPI without credentials or mechanisms would. libpq then never finds a credential cache,
// so gssencmode=prefer (its default) goes on with TLS or without, gssencmode=require fails with
// libpq's "GSSAPI encryption required but was impossible", and a server that asks for GSS
// authentication gets the failure below in its message. The types are MIT's (gssapi/gssapi.h),
// whose header is not installed for a build without Kerberos.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using StatusCode = std::uint32_t;  // OM_uint32

struct Buffer {  // gss_buffer_desc
  std::size_t length;
  void* value;
};

constexpr StatusCode kComplete = 0;
constexpr StatusCode kFailure = 13U << 16;      // GSS_S_FAILURE
constexpr StatusCode kUnavailable = 16U << 16;  // GSS_S_UNAVAILABLE
constexpr int kMechanismCode = 2;               // GSS_C_MECH_CODE

StatusCode fail(StatusCode* minor, StatusCode major) {
  if (minor != nullptr) *minor = 0;
  return major;
}

StatusCode done(StatusCode* minor, void** handle) {
  if (handle != nullptr) *handle = nullptr;
  return fail(minor, kComplete);
}

void clear(Buffer* buffer) {
  if (buffer == nullptr) return;
  buffer->length = 0;
  buffer->value = nullptr;
}

}  // namespace

extern "C" {

// gss_OID: no mechanism's name type exists here, and nothing reads through it.
void* GSS_C_NT_HOSTBASED_SERVICE = nullptr;

StatusCode gss_acquire_cred(StatusCode* minor, void*, StatusCode, void*, int, void** credential,
                            void** mechanisms, StatusCode*) {
  if (credential != nullptr) *credential = nullptr;
  if (mechanisms != nullptr) *mechanisms = nullptr;
  return fail(minor, kUnavailable);
}

StatusCode gss_import_name(StatusCode* minor, Buffer*, void*, void** name) {
  if (name != nullptr) *name = nullptr;
  return fail(minor, kUnavailable);
}

StatusCode gss_init_sec_context(StatusCode* minor, void*, void**, void*, void*, StatusCode,
                                StatusCode, void*, Buffer*, void**, Buffer* output, StatusCode*,
                                StatusCode*) {
  clear(output);
  return fail(minor, kUnavailable);
}

StatusCode gss_wrap(StatusCode* minor, void*, int, StatusCode, Buffer*, int*, Buffer* output) {
  clear(output);
  return fail(minor, kFailure);
}

StatusCode gss_unwrap(StatusCode* minor, void*, Buffer*, Buffer* output, int*, StatusCode*) {
  clear(output);
  return fail(minor, kFailure);
}

StatusCode gss_wrap_size_limit(StatusCode* minor, void*, int, StatusCode, StatusCode,
                               StatusCode* largest) {
  if (largest != nullptr) *largest = 0;
  return fail(minor, kFailure);
}

// The text libpq puts after its own ("GSSAPI name import error: ..."), one line per status kind;
// it frees each with gss_release_buffer.
StatusCode gss_display_status(StatusCode* minor, StatusCode, int kind, void*,
                              StatusCode* next_message, Buffer* text) {
  static constexpr const char* kNoGssapi = "GSSAPI is not built into this static program";
  static constexpr const char* kInstead = "use password or certificate authentication";
  if (next_message != nullptr) *next_message = 0;
  if (text != nullptr) {
    const char* line = kind == kMechanismCode ? kInstead : kNoGssapi;
    text->length = std::strlen(line);
    text->value = const_cast<char*>(line);
  }
  return fail(minor, kComplete);
}

StatusCode gss_release_buffer(StatusCode* minor, Buffer* buffer) {
  clear(buffer);
  return fail(minor, kComplete);
}

StatusCode gss_release_cred(StatusCode* minor, void** credential) {
  return done(minor, credential);
}

StatusCode gss_release_name(StatusCode* minor, void** name) {
  return done(minor, name);
}

StatusCode gss_delete_sec_context(StatusCode* minor, void** context, Buffer* output) {
  clear(output);
  return done(minor, context);
}

}  // extern "C"

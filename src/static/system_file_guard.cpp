// The static flavour's guard over the files its libraries open by themselves. libcurl makes a
// c-ares channel inside curl_easy_init, before any budget runs, and c-ares reads the resolver's
// configuration there (/etc/resolv.conf, /etc/nsswitch.conf, /etc/netsvc.conf, /etc/svc.conf) and
// /etc/hosts (or HOSTALIASES) at each lookup, all with fopen; so does OpenSSL its configuration.
// With fopen a FIFO there blocks every dial for good, and /dev/zero or a huge sparse file fills
// memory. Every program of the static flavour is linked with --wrap=fopen and --wrap=fopen64, so
// those calls land here and open for reading as every system file is opened (openSystemFile):
// without waiting, a regular file of at most kMaxConfigurationFileBytes only. Whatever the file
// system holds in the way (a FIFO, a device, a file too large or unreadable) counts as absent
// (ENOENT), as the C library's own resolver counts an unreadable resolv.conf: c-ares then uses its
// defaults or asks the DNS, instead of failing every handle. A shortage of descriptors or memory
// stays what it is. Opening for writing is the C library's own: the agent writes no file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/system_file.h"

extern "C" {

FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);

}  // extern "C"

namespace {

// "r", "rb", "re", "rbe": reading only.
bool readsOnly(const char* mode) {
  return mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
}

FILE* openForReading(const char* path, const char* mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const nimbrel::OpenedSystemFile opened =
      nimbrel::openSystemFile(path, nimbrel::kMaxConfigurationFileBytes);
  if (!opened.ok()) {
    errno =
        opened.error.fault == nimbrel::SystemFileFault::kNoResources ? opened.error.number : ENOENT;
    return nullptr;
  }
  FILE* file = fdopen(opened.descriptor, mode);
  if (file == nullptr) {
    const int error = errno;
    close(opened.descriptor);
    errno = error;
  }
  return file;
}

}  // namespace

extern "C" {

FILE* __wrap_fopen(const char* path, const char* mode) {
  return readsOnly(mode) ? openForReading(path, mode) : __real_fopen(path, mode);
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
  return readsOnly(mode) ? openForReading(path, mode) : __real_fopen64(path, mode);
}

}  // extern "C"

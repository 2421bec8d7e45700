#include "platform/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string_view>

namespace nimbrel {
namespace {

// Debian's locations, for a libcurl that does not name its own.
constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDebianFolder = "/etc/ssl/certs";

// A subject-hash name: eight hexadecimal digits, a dot and a decimal number (00a1b2c3.0).
bool isHashLinkName(std::string_view name) {
  // Ten characters are the shortest such name, and the size test also makes reading name[8] valid.
  // 00a1b2c3.r0 fails, because after the dot only decimal digits count.
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (i < 8 && !std::isxdigit(c)) return false;
    if (i > 8 && !std::isdigit(c)) return false;
  }
  return true;
}

PathKind kindOnDisk(const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, so a link is judged by its target and a dangling one is missing.
  if (stat(path.c_str(), &status) != 0) return PathKind::kMissing;
  if (S_ISREG(status.st_mode)) {
    return access(path.c_str(), R_OK) == 0 ? PathKind::kReadableFile : PathKind::kOther;
  }
  if (S_ISDIR(status.st_mode)) {
    // Reading lets the folder be listed for hash links, searching lets a file in it be reached by
    // its name; both are needed.
    return access(path.c_str(), R_OK | X_OK) == 0 ? PathKind::kReadableFolder : PathKind::kOther;
  }
  return PathKind::kOther;  // a FIFO, a device or a socket would block or fail the handshake
}

bool folderHasHashLinks(const std::string& folder) {
  struct CloseDirectory {
    void operator()(DIR* directory) const { closedir(directory); }
  };
  // unique_ptr does not call its deleter on null, so closedir runs only for a folder that was
  // opened, on the early return too.
  std::unique_ptr<DIR, CloseDirectory> directory(opendir(folder.c_str()));
  if (!directory) return false;
  while (const dirent* entry = readdir(directory.get())) {
    if (isHashLinkName(entry->d_name)) return true;
  }
  return false;
}

void appendFolder(std::string& folders, const std::string& folder) {
  folders += (folders.empty() ? "" : ":") + folder;
}

}  // namespace

SystemTrustLocations systemTrustLocations() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  SystemTrustLocations locations{kDebianBundle, kDebianFolder};
  if (info != nullptr && info->age >= CURLVERSION_SEVENTH) {
    if (info->cainfo != nullptr) locations.bundle = info->cainfo;
    if (info->capath != nullptr) locations.folder = info->capath;
  }
  return locations;
}

TrustStoreProbe fileSystemProbe() {
  return {kindOnDisk, folderHasHashLinks};
}

TrustStore selectTrustStore(const Environment& environment, const SystemTrustLocations& system,
                            const TrustStoreProbe& probe) {
  TrustStore store;
  const std::string file = environment("SSL_CERT_FILE");
  const bool fileServes = !file.empty() && probe.kindOf(file) == PathKind::kReadableFile;

  std::string folders;
  const std::string folderList = environment("SSL_CERT_DIR");
  std::size_t start = 0;
  while (!folderList.empty() && start <= folderList.size()) {
    std::size_t end = folderList.find(':', start);
    if (end == std::string::npos) end = folderList.size();
    const std::string folder = folderList.substr(start, end - start);
    if (!folder.empty() && probe.kindOf(folder) == PathKind::kReadableFolder) {
      appendFolder(folders, folder);
    }
    start = end + 1;
  }
  const bool foldersServe = !folders.empty();

  if (fileServes) {
    store.source = TrustSource::kCertFile;
    store.path = file;
  } else if (foldersServe) {
    store.source = TrustSource::kCertDir;
    store.path = folders;
  }
  store.caFile = fileServes ? file : system.bundle;
  store.caFolders = foldersServe ? folders : system.folder;
  if (!fileServes && !system.folder.empty() && probe.hasHashLinks(system.folder)) {
    store.caFile.clear();
    const bool listed =
        (":" + store.caFolders + ":").find(":" + system.folder + ":") != std::string::npos;
    if (!listed) appendFolder(store.caFolders, system.folder);
  }
  if (store.source == TrustSource::kSystemStore) {
    store.path = store.caFile.empty() ? store.caFolders : store.caFile;
  }
  return store;
}

std::string describeTrustStore(const TrustStore& store) {
  switch (store.source) {
    case TrustSource::kCertFile:
      return "SSL_CERT_FILE " + store.path;
    case TrustSource::kCertDir:
      return "SSL_CERT_DIR " + store.path;
    case TrustSource::kSystemStore:
      break;
  }
  return "system store " + store.path;
}

void applyTrustStore(CURL* curl, const TrustStore& store) {
  // Null removes libcurl's built-in default, which would otherwise stay in force.
  curl_easy_setopt(curl, CURLOPT_CAINFO, store.caFile.empty() ? nullptr : store.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH,
                   store.caFolders.empty() ? nullptr : store.caFolders.c_str());
}

}  // namespace nimbrel

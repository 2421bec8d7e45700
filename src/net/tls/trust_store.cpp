#include "net/tls/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string_view>

namespace nimbrel {
namespace {

// A subject-hash name: eight hexadecimal digits, a dot and a decimal number (00a1b2c3.0).
bool isHashLinkName(std::string_view name) {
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
  if (stat(path.c_str(), &status) != 0) return PathKind::kMissing;
  if (S_ISREG(status.st_mode)) {
    return access(path.c_str(), R_OK) == 0 ? PathKind::kReadableFile : PathKind::kOther;
  }
  if (S_ISDIR(status.st_mode)) {
    return access(path.c_str(), R_OK | X_OK) == 0 ? PathKind::kReadableFolder : PathKind::kOther;
  }
  return PathKind::kOther;  // a FIFO, a device or a socket would block or fail the handshake
}

bool folderHasHashLinks(const std::string& folder) {
  struct CloseDirectory {
    void operator()(DIR* directory) const { closedir(directory); }
  };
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

SystemTrustLocations systemTrustLocations(const std::string& root) {
  SystemTrustLocations locations{
      {"/etc/ssl/certs", "/etc/pki/tls/certs"},
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
       "/var/lib/ca-certificates/ca-bundle.pem", "/etc/ssl/cert.pem", "/etc/pki/tls/cacert.pem"}};
  for (auto* list : {&locations.folders, &locations.bundles}) {
    for (std::string& path : *list) path = root + path;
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

  // Looked up only as far as needed: the bundles only when no system folder serves.
  std::string systemFolder;
  for (const std::string& folder : system.folders) {
    if (probe.kindOf(folder) == PathKind::kReadableFolder && probe.hasHashLinks(folder)) {
      systemFolder = folder;
      break;
    }
  }
  std::string systemBundle;
  if (!fileServes && systemFolder.empty()) {
    for (const std::string& bundle : system.bundles) {
      if (probe.kindOf(bundle) == PathKind::kReadableFile) {
        systemBundle = bundle;
        break;
      }
    }
  }

  if (fileServes) {
    store.source = TrustSource::kCertFile;
    store.path = file;
  } else if (foldersServe) {
    store.source = TrustSource::kCertDir;
    store.path = folders;
  }
  store.caFolders = folders;
  if (fileServes) {
    // SSL_CERT_FILE takes the bundle's place only; the system folder stays unless SSL_CERT_DIR
    // takes its place.
    store.caFile = file;
    if (!foldersServe) store.caFolders = systemFolder;
  } else if (!systemFolder.empty()) {
    const bool listed =
        (":" + store.caFolders + ":").find(":" + systemFolder + ":") != std::string::npos;
    if (!listed) appendFolder(store.caFolders, systemFolder);
  } else {
    store.caFile = systemBundle;
  }
  if (store.source == TrustSource::kSystemStore) {
    store.path = store.caFile.empty() ? store.caFolders : store.caFile;
  }
  if (store.caFile.empty() && store.caFolders.empty()) {
    store.source = TrustSource::kNone;
    store.tried = "SSL_CERT_FILE" + (file.empty() ? std::string(" (unset)") : " " + file) +
                  ", SSL_CERT_DIR" +
                  (folderList.empty() ? std::string(" (unset)") : " " + folderList);
    for (const auto* list : {&system.folders, &system.bundles}) {
      for (const std::string& path : *list) store.tried += ", " + path;
    }
  }
  return store;
}

std::string describeTrustStore(const TrustStore& store) {
  switch (store.source) {
    case TrustSource::kCertFile:
      return "SSL_CERT_FILE " + store.path;
    case TrustSource::kCertDir:
      return "SSL_CERT_DIR " + store.path;
    case TrustSource::kNone:
      return "none (tried " + store.tried + ")";
    case TrustSource::kSystemStore:
      break;
  }
  return "system store " + store.path;
}

}  // namespace nimbrel

#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

#include "platform/environment.h"

namespace nimbrel {

// Where the system keeps its trust anchors: one bundle file, and a folder in which every anchor is
// also found under the hash of its subject name (links named HHHHHHHH.N, as ca-certificates
// installs them).
struct SystemTrustLocations {
  std::string bundle;
  std::string folder;
};

// The locations libcurl was built with (on Debian /etc/ssl/certs/ca-certificates.crt and
// /etc/ssl/certs).
SystemTrustLocations systemTrustLocations();

// What a path names, as far as trust anchors go.
enum class PathKind { kMissing, kReadableFile, kReadableFolder, kOther };

// The file-system facts the choice of trust anchors depends on. Abstract so that the choice can be
// tested against any file system.
struct TrustStoreProbe {
  std::function<PathKind(const std::string& path)> kindOf;
  // Whether the folder holds at least one subject-hash link.
  std::function<bool(const std::string& folder)> hasHashLinks;
};

// The real file system: a readable regular file, or a folder that can be read and searched.
TrustStoreProbe fileSystemProbe();

enum class TrustSource { kSystemStore, kCertFile, kCertDir };

// The trust anchors of a wss dial.
struct TrustStore {
  // What chose them, for people: SSL_CERT_FILE is named before SSL_CERT_DIR when both serve.
  TrustSource source = TrustSource::kSystemStore;
  std::string path;  // the file, the folders, or the system folder or bundle
  // What the TLS layer gets: a file that is read whole at every handshake (empty for none) and
  // folders, colon-separated, in which an anchor is looked up by its subject hash only when a
  // chain needs it (empty for none).
  std::string caFile;
  std::string caFolders;

  bool operator==(const TrustStore&) const = default;
};

// The trust anchors for the environment. SSL_CERT_FILE takes the place of the system bundle when it
// names a readable regular file, SSL_CERT_DIR that of the system folder for those of its
// colon-separated entries that are folders; anything else (missing, a folder as SSL_CERT_FILE, a
// FIFO that would block the dial forever) counts as unset. Where the system bundle would serve and
// the system folder has hash links, the folder serves instead: it holds the same anchors, and
// looking one up costs far less memory and time than parsing the whole bundle at every dial.
TrustStore selectTrustStore(const Environment& environment,
                            const SystemTrustLocations& system = systemTrustLocations(),
                            const TrustStoreProbe& probe = fileSystemProbe());

// One line for people: "system store /etc/ssl/certs", "SSL_CERT_FILE /path/ca.pem", ...
std::string describeTrustStore(const TrustStore& store);

// Gives the handle exactly these anchors, none of libcurl's built-in ones besides.
void applyTrustStore(CURL* curl, const TrustStore& store);

}  // namespace nimbrel

#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/result.h"
#include "net/tls/client_credential.h"

namespace nimbrel {

// Where Linux distributions keep their trust anchors, each list in the order it is tried: folders
// in which every anchor is found under the hash of its subject name (links named HHHHHHHH.N, as
// ca-certificates and update-ca-trust install them), and bundles of every anchor in one file.
struct SystemTrustLocations {
  std::vector<std::string> folders;
  std::vector<std::string> bundles;
};

// Those locations below `root` (empty: the real root). The folders are /etc/ssl/certs (Debian,
// Ubuntu, Alpine, SUSE) and /etc/pki/tls/certs (RHEL, Amazon Linux); the bundles Debian's, RHEL's
// (two), SUSE's (two), Alpine's and the older RHEL one, in that order.
SystemTrustLocations systemTrustLocations(const std::string& root = "");

// What a path names, as far as trust anchors go.
enum class PathKind { kMissing, kReadableFile, kReadableFolder, kOther };

// The file-system facts the choice of trust anchors depends on. Abstract so that the choice can be
// tested against any file system.
struct TrustStoreProbe {
  std::function<PathKind(const std::string& path)> kindOf;
  // Whether the folder holds at least one subject-hash link.
  std::function<bool(const std::string& folder)> hasHashLinks;
};

// The real file system: a readable regular file, or a folder that can be read and searched. Only
// names are looked at here; nothing is opened.
TrustStoreProbe fileSystemProbe();

enum class TrustSource { kSystemStore, kCertFile, kCertDir, kNone };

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
  // With no anchors anywhere (kNone): every place that was tried, for the error.
  std::string tried;

  bool operator==(const TrustStore&) const = default;
};

// The trust anchors for the environment. SSL_CERT_FILE takes the place of the system bundle when it
// names a readable regular file, SSL_CERT_DIR that of the system folder for those of its
// colon-separated entries that are folders; anything else (missing, a folder as SSL_CERT_FILE, a
// FIFO) counts as unset. The system folder is the first of `system.folders` with hash links, the
// system bundle the first readable one of `system.bundles`. Where the system bundle would serve and
// a system folder has hash links, the folder serves instead: it holds the same anchors, and looking
// one up costs far less memory and time than parsing the whole bundle at every dial.
TrustStore selectTrustStore(const Environment& environment,
                            const SystemTrustLocations& system = systemTrustLocations(),
                            const TrustStoreProbe& probe = fileSystemProbe());

// One line for people: "system store /etc/ssl/certs", "SSL_CERT_FILE /path/ca.pem", "none (tried
// ...)".
std::string describeTrustStore(const TrustStore& store);

// What a wss handle's TLS set-up needs while the handle lives.
struct TlsSetup {
  TrustStore store;
  // Past it, anchors are no longer looked up (the dial's budget bounds the lookup too).
  std::chrono::steady_clock::time_point deadline;
  // The certificate presented when the server asks for one; none when null.
  const ClientCredential* credential = nullptr;
  // Called after the anchors are in place, with `nextData` (for example to observe the
  // verification); none when null.
  curl_ssl_ctx_callback next = nullptr;
  void* nextData = nullptr;
};

// Gives the handle exactly the anchors of `setup.store`, none of libcurl's built-in ones besides.
// They are read by us, never by a call that can block: a candidate is opened without waiting,
// and only a regular file is read (a FIFO, a device or a socket named like an anchor counts as
// absent). `setup` must outlive the transfer. Fails, naming what was tried, when the store holds
// no anchors at all: a wss dial never goes ahead unverified.
Status applyTrustStore(CURL* curl, const TlsSetup& setup);

}  // namespace nimbrel

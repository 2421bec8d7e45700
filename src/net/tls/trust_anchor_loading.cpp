// How the anchors of a trust store reach OpenSSL. libcurl would hand the bundle and the folders to
// OpenSSL's own loaders, which open a candidate with fopen: a FIFO named like an anchor then
// blocks the handshake, and with it the dial, for good. Here every candidate is read as every
// system file is (readSystemFile): opened without waiting, and read only when it turns out to be a
// regular file of bounded size.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/system_file.h"
#include "net/tls/trust_store.h"

namespace nimbrel {
namespace {

// The most read from one anchor file: distributions' whole bundles stay well under 1 MiB, so this
// only stops a huge or endless file from filling memory.
constexpr off_t kMaxAnchorFileBytes = 8 * 1024 * 1024;
// Subject-hash collisions are numbered .0, .1, ...; more than this many would be an attack, not a
// trust store.
constexpr int kMaxHashCollisions = 64;

// Adds every certificate and CRL of a PEM text to the store, as OpenSSL's file loader does, and
// returns how many certificates the text held.
int addPemAnchors(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return 0;
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (items == nullptr) {
    ERR_clear_error();
    return 0;
  }
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
    const X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 != nullptr) {
      X509_STORE_add_cert(store, item->x509);
      ++certificates;
    }
    if (item->crl != nullptr) X509_STORE_add_crl(store, item->crl);
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  ERR_clear_error();  // a duplicate anchor is no failure of the handshake
  return certificates;
}

// The folders of one TLS context, owned by its store's lookup.
struct FolderLookup {
  std::vector<std::string> folders;
  std::chrono::steady_clock::time_point deadline;
};

// Finds the anchors with the subject `name` in the folders, as OpenSSL's hash-folder lookup does
// (HHHHHHHH.0, .1, ... until one is missing), and adds them to the store.
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* found) {
  const auto* context = static_cast<const FolderLookup*>(X509_LOOKUP_get_method_data(lookup));
  if (context == nullptr || type != X509_LU_X509 || name == nullptr) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) return 0;
  for (const std::string& folder : context->folders) {
    for (int collision = 0; collision < kMaxHashCollisions; ++collision) {
      if (std::chrono::steady_clock::now() >= context->deadline) return 0;
      std::array<char, 32> leaf;
      std::snprintf(leaf.data(), leaf.size(), "/%08lx.%d", hash, collision);
      const std::string path = folder + leaf.data();
      struct stat status {};
      if (lstat(path.c_str(), &status) != 0) break;  // the numbering ends at the first gap
      const Result<std::string> pem = readSystemFile(path, kMaxAnchorFileBytes);
      if (pem.ok()) addPemAnchors(store, pem.value());
    }
  }
  X509_STORE_lock(store);
  X509_OBJECT* match =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* certificate = match == nullptr ? nullptr : X509_OBJECT_get0_X509(match);
  const int result = certificate != nullptr && X509_OBJECT_set1_X509(found, certificate) ? 1 : 0;
  // OpenSSL takes its own reference to what a lookup found (X509_STORE_CTX_get_by_subject), as
  // its folder lookup expects: `found` only borrows the store's, so the one set1 took goes back.
  if (result == 1) X509_free(certificate);
  X509_STORE_unlock(store);
  return result;
}

void freeFolderLookup(X509_LOOKUP* lookup) {
  delete static_cast<FolderLookup*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* folderLookupMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("nimbrel hash folders");
    X509_LOOKUP_meth_set_get_by_subject(made, lookUpBySubject);
    X509_LOOKUP_meth_set_free(made, freeFolderLookup);
    return made;
  }();
  return method;
}

std::vector<std::string> splitFolders(const std::string& folders) {
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (end > start) list.push_back(folders.substr(start, end - start));
    start = end + 1;
  }
  return list;
}

CURLcode installAnchors(CURL* curl, void* sslContext, void* data) {
  const auto* setup = static_cast<const TlsSetup*>(data);
  auto* context = static_cast<SSL_CTX*>(sslContext);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!setup->store.caFile.empty()) {
    // A bundle without a single certificate is a mistake (often SSL_CERT_FILE naming the wrong
    // file): the dial fails at once, as it would with libcurl's loader, rather than handshaking
    // with no anchors and failing later for a reason that points elsewhere.
    const Result<std::string> pem = readSystemFile(setup->store.caFile, kMaxAnchorFileBytes);
    if (!pem.ok() || addPemAnchors(store, pem.value()) == 0) return CURLE_SSL_CACERT_BADFILE;
  }
  if (!setup->store.caFolders.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, folderLookupMethod());
    if (lookup == nullptr) return CURLE_OUT_OF_MEMORY;
    X509_LOOKUP_set_method_data(
        lookup, new FolderLookup{splitFolders(setup->store.caFolders), setup->deadline});
  }
  if (setup->credential != nullptr && !useClientCredential(context, *setup->credential)) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return setup->next == nullptr ? CURLE_OK : setup->next(curl, sslContext, setup->nextData);
}

}  // namespace

Status applyTrustStore(CURL* curl, const TlsSetup& setup) {
  if (setup.store.source == TrustSource::kNone) {
    return Error{"no trust anchors to verify the server with (tried " + setup.store.tried +
                     "): set SSL_CERT_FILE to a CA bundle",
                 ErrorKind::kOther};
  }
  // Null removes libcurl's built-in locations, which would otherwise stay in force; the anchors
  // come from installAnchors alone.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, installAnchors);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &setup);
  return {};
}

}  // namespace nimbrel

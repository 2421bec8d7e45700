#include "net/tls/client_credential.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include "base/log_text.h"
#include "base/system_file.h"
#include "net/tls/secret_buffer.h"

namespace nimbrel {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio memoryOver(const char* data, std::size_t size) {
  return Bio(BIO_new_mem_buf(data, static_cast<int>(size)));
}

// The file named in an error: quoted as a log line may show it.
std::string fileText(std::string_view role, const std::string& path) {
  return fmt::format("client {} {}", role, escapeForLog(path));
}

Error unreadable(std::string_view role, const std::string& path, const Error& why) {
  return Error{fmt::format("{}: cannot read it: {}", fileText(role, path), why.message), why.kind};
}

// Asked for a passphrase: the key is encrypted, and the agent has none to give.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

Result<ClientCredential> readCertificates(const ClientCredentialPaths& paths) {
  const Result<std::string> pem =
      readSystemFile(paths.certificate, static_cast<off_t>(kMaxClientCertificateBytes));
  if (!pem.ok()) return unreadable("certificate", paths.certificate, pem.error());
  ClientCredential credential;
  Bio bio = memoryOver(pem.value().data(), pem.value().size());
  if (!bio) return Error{"out of memory", ErrorKind::kResources};
  credential.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!credential.certificate) {
    ERR_clear_error();
    return Error{
        fmt::format("{}: no PEM certificate in it", fileText("certificate", paths.certificate)),
        ErrorKind::kMalformed};
  }
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    credential.chain.emplace_back(next);
  }
  ERR_clear_error();  // the end of the file reads as an error
  return credential;
}

Result<std::unique_ptr<EVP_PKEY, KeyFree>> readKey(const std::string& path) {
  SecretBuffer secret(kMaxClientKeyBytes);
  if (!secret.ok()) return Error{"out of memory for the client key", ErrorKind::kResources};
  const Result<std::size_t> read = readSystemFileInto(path, secret.bytes());
  if (!read.ok()) return unreadable("key", path, read.error());
  Bio bio = memoryOver(secret.bytes().data(), read.value());
  if (!bio) return Error{"out of memory", ErrorKind::kResources};
  bool passphraseAsked = false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &passphraseAsked));
  // OpenSSL's errors name what it tried, never the key's bytes; they are dropped all the same.
  ERR_clear_error();
  if (passphraseAsked) {
    return Error{fmt::format("{} is encrypted: the agent needs the key without a passphrase",
                             fileText("key", path)),
                 ErrorKind::kOther};
  }
  if (!key)
    return Error{fmt::format("{}: no PEM private key in it", fileText("key", path)),
                 ErrorKind::kMalformed};
  return key;
}

}  // namespace

ClientCredentialPaths clientCredentialPaths(const Environment& environment) {
  return {environment(kClientCertificateVariable), environment(kClientKeyVariable)};
}

Result<std::optional<ClientCredential>> loadClientCredential(
    const Environment& environment, std::chrono::system_clock::time_point now) {
  const ClientCredentialPaths paths = clientCredentialPaths(environment);
  if (!paths.anySet()) return std::optional<ClientCredential>();
  if (paths.key.empty() || paths.certificate.empty()) {
    const auto [set, unset] = paths.key.empty()
                                  ? std::pair(kClientCertificateVariable, kClientKeyVariable)
                                  : std::pair(kClientKeyVariable, kClientCertificateVariable);
    return Error{fmt::format("{} is set but {} is not: set both, or neither", set, unset),
                 ErrorKind::kOther};
  }
  Result<ClientCredential> credential = readCertificates(paths);
  if (!credential.ok()) return credential.error();
  ClientCredential& loaded = credential.value();
  loaded.facts = certificateFacts(loaded.certificate.get());
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  if (X509_cmp_time(X509_get0_notAfter(loaded.certificate.get()), &at) < 0) {
    return Error{fmt::format("{} expired at {}", fileText("certificate", paths.certificate),
                             loaded.facts.notAfterText),
                 ErrorKind::kOther};
  }
  Result<std::unique_ptr<EVP_PKEY, KeyFree>> key = readKey(paths.key);
  if (!key.ok()) return key.error();
  if (X509_check_private_key(loaded.certificate.get(), key.value().get()) != 1) {
    ERR_clear_error();
    return Error{fmt::format("{} does not match the {}", fileText("key", paths.key),
                             fileText("certificate", paths.certificate)),
                 ErrorKind::kOther};
  }
  loaded.key = std::move(key).value();
  return std::optional<ClientCredential>(std::move(loaded));
}

bool useClientCredential(SSL_CTX* context, const ClientCredential& credential) {
  bool used = SSL_CTX_use_certificate(context, credential.certificate.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context, credential.key.get()) == 1;
  for (const auto& intermediate : credential.chain) {
    used = used && SSL_CTX_add1_chain_cert(context, intermediate.get()) == 1;
  }
  ERR_clear_error();
  return used;
}

bool readableByOthers(const std::string& path) {
  const OpenedSystemFile opened = openSystemFile(path, static_cast<off_t>(kMaxClientKeyBytes));
  if (!opened.ok()) return false;
  struct stat status {};
  const bool others = fstat(opened.descriptor, &status) == 0 && (status.st_mode & 044) != 0;
  close(opened.descriptor);
  return others;
}

}  // namespace nimbrel

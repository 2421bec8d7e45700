#include "receiver/trust/client_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "receiver/config/settings_file.h"
#include "receiver/trust/tls_certificate.h"

namespace nimbrel::receiver {

// The CAs of a fleet are a few certificates; a system's whole bundle is about 200 KB.
constexpr off_t kMaxClientCAFileBytes = 4 << 20;
// A CRL costs about 40 bytes a revoked certificate (55 in PEM): a million revocations are about
// 55 MB, far beyond any fleet's, and OpenSSL holds about four times the file while it is in use.
constexpr off_t kMaxCRLFileBytes = 64 << 20;

namespace {

template <typename T, void (*Free)(T*)>
struct Freeing {
  void operator()(T* pointer) const { Free(pointer); }
};
using Memory = std::unique_ptr<BIO, Freeing<BIO, BIO_free_all>>;
using CRL = std::unique_ptr<X509_CRL, Freeing<X509_CRL, X509_CRL_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freeing<X509_STORE_CTX, X509_STORE_CTX_free>>;

std::time_t timeOf(SystemTime time) {
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
}

Result<std::string> readWhole(std::string_view option, const std::string& path, off_t maxBytes) {
  Result<std::string> text = readSettingsFile(path, maxBytes);
  if (text.ok()) return text;
  return Error{std::string(option) + " " + text.error().message, text.error().kind};
}

// Every PEM object of one kind in `text`, in order.
template <typename T, T* (*Read)(BIO*, T**, pem_password_cb*, void*)>
std::vector<T*> readAll(const std::string& text) {
  std::vector<T*> objects;
  Memory memory(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (memory) {
    T* object = Read(memory.get(), nullptr, nullptr, nullptr);
    if (object == nullptr) break;
    objects.push_back(object);
  }
  ERR_clear_error();
  return objects;
}

// Whether `now` lies within the dates: "expired on DATE" or "not valid before DATE" when not.
Status withinDates(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter, SystemTime now) {
  std::time_t at = timeOf(now);
  if (notAfter != nullptr && X509_cmp_time(notAfter, &at) < 0) {
    return Error{"expired on " + asn1DateText(notAfter), ErrorKind::kOther};
  }
  if (notBefore != nullptr && X509_cmp_time(notBefore, &at) > 0) {
    return Error{"not valid before " + asn1DateText(notBefore), ErrorKind::kOther};
  }
  return {};
}

}  // namespace

ClientTrust::~ClientTrust() {
  X509_STORE_free(store_);
  for (X509* authority : authorities_) X509_free(authority);
}

int verifyIgnoringCRLDates(int verified, X509_STORE_CTX* context) {
  if (verified != 0) return verified;
  const int error = X509_STORE_CTX_get_error(context);
  if (error == X509_V_ERR_CRL_HAS_EXPIRED || error == X509_V_ERR_CRL_NOT_YET_VALID) {
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return 1;
  }
  return 0;
}

Status ClientTrust::verify(STACK_OF(X509) * chain, SystemTime now) const {
  if (chain == nullptr || sk_X509_num(chain) == 0) {
    return Error{"no certificate", ErrorKind::kRefused};
  }
  StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store_, sk_X509_value(chain, 0), chain) != 1) {
    ERR_clear_error();
    return Error{"out of memory", ErrorKind::kResources};
  }
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
  X509_STORE_CTX_set_time(context.get(), 0, timeOf(now));
  const bool verified = X509_verify_cert(context.get()) == 1;
  const int error = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  if (verified) return {};
  return Error{X509_verify_cert_error_string(error), ErrorKind::kRefused};
}

Result<LoadedClientTrust> loadClientTrust(const std::string& caFile, const std::string& crlFile,
                                          SystemTime now) {
  Result<std::string> caText = readWhole("-client-ca", caFile, kMaxClientCAFileBytes);
  if (!caText.ok()) return caText.error();
  std::unique_ptr<ClientTrust> trust(new ClientTrust);
  trust->authorities_ = readAll<X509, PEM_read_bio_X509>(caText.value());
  if (trust->authorities_.empty()) {
    return Error{"-client-ca " + caFile + ": holds no PEM certificate", ErrorKind::kMalformed};
  }
  LoadedClientTrust loaded;
  trust->store_ = X509_STORE_new();
  if (trust->store_ == nullptr)
    return Error{"-client-ca " + caFile + ": out of memory", ErrorKind::kResources};
  X509_STORE_set_verify_cb(trust->store_, verifyIgnoringCRLDates);
  for (X509* authority : trust->authorities_) {
    X509_STORE_add_cert(trust->store_, authority);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(authority), name, sizeof name);
    if (const Status dates =
            withinDates(X509_get0_notBefore(authority), X509_get0_notAfter(authority), now);
        !dates.ok()) {
      loaded.warnings.push_back("warning: -client-ca " + caFile + ": the CA " + name + " " +
                                dates.error().message + "; the certificates it issued are refused");
    }
  }
  if (!crlFile.empty()) {
    Result<std::string> crlText = readWhole("-crl", crlFile, kMaxCRLFileBytes);
    if (!crlText.ok()) return crlText.error();
    std::vector<X509_CRL*> read = readAll<X509_CRL, PEM_read_bio_X509_CRL>(crlText.value());
    std::vector<CRL> lists(read.begin(), read.end());
    if (lists.empty())
      return Error{"-crl " + crlFile + ": holds no PEM CRL", ErrorKind::kMalformed};
    for (const CRL& list : lists) {
      const bool signedByOne =
          std::any_of(trust->authorities_.begin(), trust->authorities_.end(), [&](X509* ca) {
            return X509_NAME_cmp(X509_CRL_get_issuer(list.get()), X509_get_subject_name(ca)) == 0 &&
                   X509_CRL_verify(list.get(), X509_get0_pubkey(ca)) == 1;
          });
      ERR_clear_error();
      if (!signedByOne) {
        return Error{"-crl " + crlFile + ": not signed by a CA of -client-ca " + caFile,
                     ErrorKind::kOther};
      }
      X509_STORE_add_crl(trust->store_, list.get());
      const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(list.get());
      trust->revoked_ +=
          revoked == nullptr ? 0 : static_cast<std::size_t>(sk_X509_REVOKED_num(revoked));
      if (const Status dates = withinDates(X509_CRL_get0_lastUpdate(list.get()),
                                           X509_CRL_get0_nextUpdate(list.get()), now);
          !dates.ok()) {
        loaded.warnings.push_back("warning: -crl " + crlFile + ": " + dates.error().message +
                                  "; what it lists is refused all the same (nimbrel-ca crl "
                                  "writes a new one)");
      }
    }
    // Only the agent's own certificate: the CRLs are those of the CAs that issue them.
    X509_STORE_set_flags(trust->store_, X509_V_FLAG_CRL_CHECK);
  }
  ERR_clear_error();
  loaded.trust = std::move(trust);
  return loaded;
}

}  // namespace nimbrel::receiver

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

// "expired on DATE" or "not valid before DATE" when `now` lies outside the dates.
std::optional<std::string> outsideDates(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter,
                                        SystemTime now) {
  std::time_t at = timeOf(now);
  if (notAfter != nullptr && X509_cmp_time(notAfter, &at) < 0) {
    return "expired on " + asn1DateText(notAfter);
  }
  if (notBefore != nullptr && X509_cmp_time(notBefore, &at) > 0) {
    return "not valid before " + asn1DateText(notBefore);
  }
  return std::nullopt;
}

// A CA's name as OpenSSL writes it on one line ("/CN=fleet agents CA").
std::string nameText(const X509_NAME* name) {
  char text[256];
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

// Whether `list` was issued and signed by one of `authorities`, the CAs of -client-ca.
Status checkIssuer(X509_CRL* list, const std::vector<X509*>& authorities, const std::string& caFile,
                   const std::string& crlFile) {
  const X509_NAME* issuer = X509_CRL_get_issuer(list);
  const auto named = [&](X509* ca) {
    return X509_NAME_cmp(issuer, X509_get_subject_name(ca)) == 0;
  };
  if (std::none_of(authorities.begin(), authorities.end(), named)) {
    // An intermediate CA sent by the agents with their certificates cannot be trusted to sign a
    // CRL: it is only a CA once -client-ca holds it.
    return Error{"-crl " + crlFile + ": a CRL of " + nameText(issuer) +
                     ", which is not a CA of -client-ca " + caFile +
                     " (add that intermediate CA's certificate to -client-ca)",
                 ErrorKind::kOther};
  }
  const bool signedByOne = std::any_of(authorities.begin(), authorities.end(), [&](X509* ca) {
    return named(ca) && X509_CRL_verify(list, X509_get0_pubkey(ca)) == 1;
  });
  ERR_clear_error();
  if (!signedByOne) {
    return Error{"-crl " + crlFile + ": not signed by a CA of -client-ca " + caFile,
                 ErrorKind::kOther};
  }
  return {};
}

}  // namespace

ClientTrust::~ClientTrust() {
  X509_STORE_free(store_);
  sk_X509_CRL_pop_free(crls_, X509_CRL_free);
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

int ClientTrust::verify(X509_STORE_CTX* context) const {
  // Without -crl there is none to give, and the store asks for none.
  if (crls_ != nullptr) X509_STORE_CTX_set0_crls(context, crls_);
  return X509_verify_cert(context);
}

std::optional<std::string> ClientTrust::refusal(STACK_OF(X509) * chain, SystemTime now) const {
  if (chain == nullptr || sk_X509_num(chain) == 0) return "no certificate";
  StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store_, sk_X509_value(chain, 0), chain) != 1) {
    ERR_clear_error();
    return "out of memory";
  }
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
  X509_STORE_CTX_set_time(context.get(), 0, timeOf(now));
  const bool verified = verify(context.get()) == 1;
  const int error = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  if (verified) return std::nullopt;
  return X509_verify_cert_error_string(error);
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
    if (auto dates =
            outsideDates(X509_get0_notBefore(authority), X509_get0_notAfter(authority), now)) {
      loaded.warnings.push_back("warning: -client-ca " + caFile + ": the CA " +
                                nameText(X509_get_subject_name(authority)) + " " + *dates +
                                "; the certificates it issued are refused");
    }
  }
  if (!crlFile.empty()) {
    Result<std::string> crlText = readWhole("-crl", crlFile, kMaxCRLFileBytes);
    if (!crlText.ok()) return crlText.error();
    std::vector<X509_CRL*> read = readAll<X509_CRL, PEM_read_bio_X509_CRL>(crlText.value());
    std::vector<CRL> lists(read.begin(), read.end());
    if (lists.empty())
      return Error{"-crl " + crlFile + ": holds no PEM CRL", ErrorKind::kMalformed};
    trust->crls_ = sk_X509_CRL_new_null();
    if (trust->crls_ == nullptr)
      return Error{"-crl " + crlFile + ": out of memory", ErrorKind::kResources};
    for (CRL& list : lists) {
      if (Status issued = checkIssuer(list.get(), trust->authorities_, caFile, crlFile);
          !issued.ok()) {
        return issued.error();
      }
      const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(list.get());
      trust->revoked_ +=
          revoked == nullptr ? 0 : static_cast<std::size_t>(sk_X509_REVOKED_num(revoked));
      if (auto dates = outsideDates(X509_CRL_get0_lastUpdate(list.get()),
                                    X509_CRL_get0_nextUpdate(list.get()), now)) {
        loaded.warnings.push_back("warning: -crl " + crlFile + ": " + *dates +
                                  "; what it lists is refused all the same (nimbrel-ca crl "
                                  "writes a new one)");
      }
      if (sk_X509_CRL_push(trust->crls_, list.get()) == 0)
        return Error{"-crl " + crlFile + ": out of memory", ErrorKind::kResources};
      static_cast<void>(list.release());
    }
    // Every CA issues a part of a chain (the agents' certificates, or an intermediate CA), and
    // every part is checked: one without a CRL fails each chain it is in.
    for (X509* authority : trust->authorities_) {
      bool listed = false;
      for (int i = 0; i < sk_X509_CRL_num(trust->crls_); ++i) {
        listed = listed || X509_NAME_cmp(X509_CRL_get_issuer(sk_X509_CRL_value(trust->crls_, i)),
                                         X509_get_subject_name(authority)) == 0;
      }
      if (!listed) {
        loaded.warnings.push_back("warning: -crl " + crlFile + ": no CRL of the CA " +
                                  nameText(X509_get_subject_name(authority)) +
                                  "; the certificates it issued are refused");
      }
    }
    // Every certificate of the chain, not the agent's alone: a revoked intermediate CA revokes
    // all it issued.
    X509_STORE_set_flags(trust->store_, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  ERR_clear_error();
  loaded.trust = std::move(trust);
  return loaded;
}

}  // namespace nimbrel::receiver

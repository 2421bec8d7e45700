#include "receiver/trust/tls_certificate.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace nimbrel::receiver {
namespace {

namespace ssl = boost::asio::ssl;

// The key exchange groups the receiver accepts, its preference first.
constexpr const char* kKeyExchangeGroups = "X25519:P-256";

template <typename T, void (*Free)(T*)>
struct Freeing {
  void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Freeing<EVP_PKEY, EVP_PKEY_free>>;
using File = std::unique_ptr<BIO, Freeing<BIO, BIO_free_all>>;

// What OpenSSL asks for when a key is encrypted. It never prompts on the terminal (a service has
// none, and a start must not hang on one): it refuses, and notes that it was asked.
int refusePassPhrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return 0;
}

// Whether `path` can be opened for reading: the error says why not, in the system's words.
Status readable(std::string_view option, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return Error{std::string(option) + " " + path + ": " + lowerFirstLetter(std::strerror(errno)),
                 ErrorKind::kOther};
  }
  close(fd);
  return {};
}

// Whether the certificate of `path` is valid at `now`; when not, the warning for the operator.
Status validityAt(const std::string& path, X509* certificate, SystemTime now) {
  std::time_t at = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  const std::string served = "; served all the same, but clients that check it will refuse it";
  if (X509_cmp_time(notAfter, &at) < 0) {
    return Error{"-cert " + path + ": expired on " + asn1DateText(notAfter) + served,
                 ErrorKind::kOther};
  }
  if (X509_cmp_time(notBefore, &at) > 0) {
    return Error{"-cert " + path + ": not valid before " + asn1DateText(notBefore) + served,
                 ErrorKind::kOther};
  }
  return {};
}

std::vector<std::string> dnsNamesOf(X509* certificate) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    names.push_back(
        lowerASCII(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                    static_cast<std::size_t>(ASN1_STRING_length(text)))));
  }
  GENERAL_NAMES_free(general);
  return names;
}

}  // namespace

std::string asn1DateText(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Result<ServerCertificate> loadServerCertificate(const std::string& certificateFile,
                                                const std::string& keyFile, SystemTime now) {
  ServerCertificate loaded;
  loaded.context = std::make_unique<ssl::context>(ssl::context::tls_server);
  ssl::context& tls = *loaded.context;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                  ssl::context::single_dh_use);
  SSL_CTX* native = tls.native_handle();
  SSL_CTX_set_default_passwd_cb(native, refusePassPhrase);
  // A connection between two reports holds no TLS record buffers of OpenSSL's: they are freed
  // when empty and taken again for the next record.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // A TLS 1.2 client's renegotiation is refused (no_renegotiation): a handshake within the
  // connection would bring a new certificate past the checks of the first. Early data (0-RTT)
  // stays refused, as by OpenSSL's default: a replayed report is not what an agent sent.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_max_early_data(native, 0);
  // The key exchange is X25519, else P-256, whatever the system's OpenSSL configuration puts
  // first: an open connection keeps the handshake's key shares to its end, and a P-384 pair with
  // its group costs about 1 kB more an agent (and more CPU a handshake). A client whose first key
  // share is of another group is asked again for one of these (HelloRetryRequest); every TLS 1.3
  // client offers P-256 (RFC 8446, 9.1: it MUST implement secp256r1).
  if (SSL_CTX_set1_groups_list(native, kKeyExchangeGroups) != 1) {
    return Error{
        "TLS: OpenSSL cannot offer the key exchange groups " + std::string(kKeyExchangeGroups),
        ErrorKind::kResources};
  }
  // OpenSSL's queue of errors belongs to the thread: what these steps leave in it is theirs.
  ERR_clear_error();

  if (const Status opened = readable("-cert", certificateFile); !opened.ok()) {
    return opened.error();
  }
  X509* certificate = nullptr;
  if (SSL_CTX_use_certificate_chain_file(native, certificateFile.c_str()) == 1) {
    certificate = SSL_CTX_get0_certificate(native);
  }
  ERR_clear_error();
  if (certificate == nullptr) {
    return Error{"-cert " + certificateFile + ": holds no PEM certificate", ErrorKind::kMalformed};
  }

  if (const Status opened = readable("-key", keyFile); !opened.ok()) return opened.error();
  bool asked = false;
  File file(BIO_new_file(keyFile.c_str(), "r"));
  Key key(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, refusePassPhrase, &asked) : nullptr);
  ERR_clear_error();
  if (!key) {
    if (asked) {
      return Error{
          "-key " + keyFile +
              ": is encrypted; the receiver takes a key without a pass phrase (openssl pkey "
              "-in KEY -out PLAIN-KEY writes one; keep it mode 0600)",
          ErrorKind::kOther};
    }
    return Error{"-key " + keyFile + ": holds no PEM private key", ErrorKind::kMalformed};
  }
  const bool matches = X509_check_private_key(certificate, key.get()) == 1 &&
                       SSL_CTX_use_PrivateKey(native, key.get()) == 1 &&
                       SSL_CTX_check_private_key(native) == 1;
  ERR_clear_error();
  if (!matches) {
    return Error{"-key " + keyFile + ": not the key of the certificate in " + certificateFile,
                 ErrorKind::kOther};
  }
  loaded.dnsNames = dnsNamesOf(certificate);
  if (const Status valid = validityAt(certificateFile, certificate, now); !valid.ok()) {
    loaded.warning = valid.error().message;
  }
  return loaded;
}

}  // namespace nimbrel::receiver

#include "net/tls/certificate_facts.h"

#include <fmt/format.h>

#include <ctime>
#include <memory>

namespace nimbrel {
namespace {

std::string commonNameOf(const X509_NAME* name) {
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, data);
  if (length < 0) return {};
  std::string common(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return common;
}

}  // namespace

std::string distinguishedName(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

CertificateFacts certificateFacts(const X509* certificate) {
  CertificateFacts facts;
  facts.subject = distinguishedName(X509_get_subject_name(certificate));
  facts.commonName = commonNameOf(X509_get_subject_name(certificate));
  facts.issuer = distinguishedName(X509_get_issuer_name(certificate));
  std::tm fields{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &fields) == 1) {
    facts.notAfter = std::chrono::system_clock::from_time_t(timegm(&fields));
    facts.notAfterText = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", fields.tm_year + 1900,
                                     fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                                     fields.tm_min, fields.tm_sec);
  }
  return facts;
}

}  // namespace nimbrel

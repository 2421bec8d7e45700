/*
 * Fills one directory by running openssl: two self-signed CAs, a server certificate, and client
 * certificates on request. The constructor makes the CAs first, because signing reads their files.
 * Paths are not read back from openssl: issue() puts them together from the same directory and
 * name that issueSigned wrote to.
 */
#include "support/client_certificates.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "support/websocket_test_peers.h"

namespace nimbrel::testing {
namespace {

const std::string kOpenssl = "/usr/bin/openssl";

void makeCA(const std::string& key, const std::string& certificate, const std::string& name) {
  // -x509 makes the certificate self-signed, and -nodes leaves the key without a passphrase, so
  // that signing with it later asks for none.
  runTool({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=" + name});
}

// A key and a certificate for `subject` signed by the CA, with the extensions in `extensions`.
void issueSigned(const std::string& directory, const std::string& stem, const std::string& subject,
                 const std::string& extensions, const std::string& caFile, const std::string& caKey,
                 int days) {
  const std::string request = directory + "/" + stem + ".csr";
  const std::string extensionFile = directory + "/" + stem + ".ext";
  runTool({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", directory + "/" + stem + ".key", "-out", request, "-subj", subject});
  // The temporary stream closes at the end of the statement, so the text is written out before
  // openssl reads the file.
  std::ofstream(extensionFile) << extensions;
  runTool({kOpenssl, "x509", "-req", "-in", request, "-CA", caFile, "-CAkey", caKey,
           "-CAcreateserial", "-out", directory + "/" + stem + ".pem", "-days",
           std::to_string(days), "-extfile", extensionFile});
  chmod((directory + "/" + stem + ".key").c_str(), 0600);
}

}  // namespace

ClientCertificateAuthority::ClientCertificateAuthority(const std::string& directory)
    : directory_(directory),
      caFile_(directory + "/client-ca.pem"),
      caKey_(directory + "/client-ca.key"),
      otherCAFile_(directory + "/other-ca.pem"),
      otherCAKey_(directory + "/other-ca.key"),
      serverCertificate_(directory + "/server.pem"),
      serverKey_(directory + "/server.key") {
  makeCA(caKey_, caFile_, "Nimbrel Fleet CA");
  makeCA(otherCAKey_, otherCAFile_, "Somebody Else's CA");
  issueSigned(directory, "server", "/CN=localhost",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n",
              caFile_, caKey_, 2);
}

ClientCertificateFiles ClientCertificateAuthority::issue(const std::string& name, bool untrusted,
                                                         int days) const {
  // The name is also the file stem: issuing a name again overwrites its earlier files, and the
  // name "server" would overwrite the server's own pair.
  issueSigned(directory_, name, "/O=Nimbrel Test/CN=" + name,
              "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n",
              untrusted ? otherCAFile_ : caFile_, untrusted ? otherCAKey_ : caKey_, days);
  return {directory_ + "/" + name + ".pem", directory_ + "/" + name + ".key"};
}

std::string ClientCertificateAuthority::encryptedKey(const ClientCertificateFiles& files) const {
  // Cuts the four characters of ".key", so /d/ann.key becomes /d/ann.encrypted.key. The plain key
  // stays where it is.
  std::string encrypted = files.key.substr(0, files.key.size() - 4) + ".encrypted.key";
  runTool({kOpenssl, "pkey", "-in", files.key, "-aes256", "-passout", "pass:secret", "-out",
           encrypted});
  return encrypted;
}

std::string ClientCertificateAuthority::revoke(const ClientCertificateFiles& files) const {
  const std::string database = directory_ + "/index.txt";
  const std::string config = directory_ + "/ca.cnf";
  std::string crl = directory_ + "/crl.pem";
  // Created empty only when missing: openssl ca records revoked certificates here, and a fresh
  // file would drop the earlier ones from the next CRL.
  if (!std::ifstream(database)) std::ofstream{database};
  std::ofstream(config) << "[ca]\ndefault_ca = fleet\n[fleet]\ndatabase = " << database
                        << "\ndefault_md = sha256\ndefault_crl_days = 2\n";
  const std::vector<std::string> ca = {kOpenssl,   "ca",   "-config", config,
                                       "-keyfile", caKey_, "-cert",   caFile_};
  std::vector<std::string> revoking = ca;
  revoking.insert(revoking.end(), {"-revoke", files.certificate});
  // The revocation has to be in the database before -gencrl reads it, or the list would lack this
  // certificate.
  runTool(revoking);
  std::vector<std::string> listing = ca;
  listing.insert(listing.end(), {"-gencrl", "-out", crl});
  runTool(listing);
  return crl;
}

}  // namespace nimbrel::testing

/*
 * Creates a root CA and an intermediate CA below it by running one shell script with different
 * command words. The constructor's init lays out the folder that issue and revokeIntermediate then
 * work on, so all state lives in files. Agent certificates are signed by the intermediate, and
 * crls.pem joins the revocation lists of both CAs.
 */
#include "support/intermediate_pki.h"

#include "support/child_process.h"

namespace nimbrel::testing {
namespace {

// One `openssl ca` folder per CA; $1 is the CA's folder, the rest of the script's functions
// read it from CA_DIR.
constexpr const char* kScript = R"(set -eu
top="$1"; shift
conf() {
  mkdir -p "$top/$1"
  : >"$top/$1/index.txt"
  echo 1000 >"$top/$1/crlnumber"
  cat >"$top/$1/ca.cnf" <<CONF
[ca]
default_ca = c
[c]
database = $top/$1/index.txt
crlnumber = $top/$1/crlnumber
new_certs_dir = $top/$1
serial = $top/$1/serial
certificate = $top/$1/ca.pem
private_key = $top/$1/ca.key
default_md = sha256
default_days = 2
default_crl_days = 30
policy = any
unique_subject = no
[any]
commonName = supplied
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
[agent]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
CONF
  openssl rand -hex 8 >"$top/$1/serial"
}
crl() { openssl ca -config "$top/$1/ca.cnf" -gencrl -out "$top/$1/crl.pem" 2>/dev/null; }
crls() { cat "$top/root/crl.pem" "$top/intermediate/crl.pem" >"$top/crls.pem"; }
case "$1" in
  init)
    conf root; conf intermediate
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
      -keyout "$top/root/ca.key" -out "$top/root/ca.pem" -days 30 -subj "/CN=Fleet root CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$top/intermediate/ca.key" \
      -out "$top/intermediate/ca.csr" -subj "/CN=Fleet intermediate CA" 2>/dev/null
    openssl ca -config "$top/root/ca.cnf" -batch -notext -extensions intermediate \
      -in "$top/intermediate/ca.csr" -out "$top/intermediate/ca.pem" 2>/dev/null
    cp "$top/root/ca.pem" "$top/root.pem"
    cat "$top/root/ca.pem" "$top/intermediate/ca.pem" >"$top/cas.pem"
    crl root; crl intermediate; crls ;;
  issue)
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$top/$2.key" \
      -out "$top/$2.csr" -subj "/CN=$2" 2>/dev/null
    openssl ca -config "$top/intermediate/ca.cnf" -batch -notext -extensions agent \
      -in "$top/$2.csr" -out "$top/$2.only.pem" 2>/dev/null
    cat "$top/$2.only.pem" "$top/intermediate/ca.pem" >"$top/$2.pem" ;;
  revoke-intermediate)
    openssl ca -config "$top/root/ca.cnf" -revoke "$top/intermediate/ca.pem" 2>/dev/null
    crl root; crls ;;
esac
)";

}  // namespace

IntermediatePKI::IntermediatePKI(std::string directory) : directory_(std::move(directory)) {
  // After -c and the script, "pki" becomes $0 and the folder $1; the script shifts the folder
  // away, so its case sees the command word as $1.
  runToEnd({"/bin/sh", "-c", kScript, "pki", directory_, "init"});
}

// The account serves as common name and as file name, so it must suit both. For "a1" the result is
// a1.pem and a1.key, where a1.pem holds the agent's certificate first and the intermediate's after
// it, the order a TLS chain file needs. Issuing the same account again replaces its files.
IntermediatePKI::Agent IntermediatePKI::issue(const std::string& account) const {
  runToEnd({"/bin/sh", "-c", kScript, "pki", directory_, "issue", account});
  return {directory_ + "/" + account + ".pem", directory_ + "/" + account + ".key"};
}

// The revocation is entered in the root's database, as the root issued the intermediate. Only the
// root's list is therefore generated anew before crls.pem is rewritten; the agents' files stay as
// they are.
void IntermediatePKI::revokeIntermediate() const {
  runToEnd({"/bin/sh", "-c", kScript, "pki", directory_, "revoke-intermediate"});
}

}  // namespace nimbrel::testing

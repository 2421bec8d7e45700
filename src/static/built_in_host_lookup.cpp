// Linked into the static receiver only, which resolves its -listen and -web-listen names with the
// C library. A static C library would load the NSS modules that the host's /etc/nsswitch.conf
// names for hosts (myhostname, resolve, mdns, sss...), shared objects built for the host's own C
// library. Host names are looked up by the two sources built into it instead, as the modules
// "files" and "dns" do: /etc/hosts, then the servers of /etc/resolv.conf. Numeric addresses never
// reach either.
#include <nss.h>

namespace {

[[maybe_unused]] const int kBuiltInHostLookup = __nss_configure_lookup("hosts", "files dns");

}  // namespace

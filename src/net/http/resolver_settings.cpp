#include "net/http/resolver_settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/system_file.h"
#include "net/http/curl_global.h"

#ifdef NIMBREL_STATIC
#include <ares.h>
#endif

namespace nimbrel {
namespace {

constexpr const char* kHostsFile = "/etc/hosts";

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
  return text;
}

std::string serverText(const res_state state, int index) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (state->nsaddr_list[index].sin_family == AF_INET) {
    inet_ntop(AF_INET, &state->nsaddr_list[index].sin_addr, text.data(), text.size());
    return text.data();
  }
  const sockaddr_in6* address = state->_u._ext.nsaddrs[index];
  if (address == nullptr) return "?";
  inet_ntop(AF_INET6, &address->sin6_addr, text.data(), text.size());
  return text.data();
}

// The nameservers, search list, ndots, time-out and attempts as the C library reads
// /etc/resolv.conf (with LOCALDOMAIN and RES_OPTIONS). c-ares reads the same file and variables by
// the same rules but tells only its nameservers back, which it then replaces.
void readConfiguration(ResolverSettings& settings) {
  // res_ninit would wait on a FIFO for good, as every lookup of the C library does.
  const OpenedSystemFile configuration = openSystemFile(_PATH_RESCONF, kMaxConfigurationFileBytes);
  if (!configuration.ok() && configuration.error.fault != SystemFileFault::kMissing) {
    settings.problem = fmt::format("{}: {}", _PATH_RESCONF, configuration.error.reason);
    return;
  }
  if (configuration.ok()) close(configuration.descriptor);
  struct __res_state state {};
  if (res_ninit(&state) != 0) {
    settings.problem = fmt::format("{} could not be read", _PATH_RESCONF);
    return;
  }
  for (int i = 0; i < state.nscount; ++i) settings.nameservers.push_back(serverText(&state, i));
  for (int i = 0; i < MAXDNSRCH && state.dnsrch[i] != nullptr; ++i)
    settings.search.emplace_back(state.dnsrch[i]);
  settings.ndots = static_cast<int>(state.ndots);
  settings.timeout = std::chrono::seconds(state.retrans);
  settings.attempts = state.retry;
  res_nclose(&state);
}

#ifdef NIMBREL_STATIC

// The hosts file as c-ares takes it: the guard over the files refuses what openSystemFile
// refuses, and c-ares then goes on as if there were none.
std::string hostsFileState() {
  const Result<std::string> hosts = readSystemFile(kHostsFile, kMaxConfigurationFileBytes);
  if (hosts.ok()) return fmt::format("{} read, {} bytes", kHostsFile, hosts.value().size());
  return fmt::format("{} not read: {}", kHostsFile, hosts.error().message);
}

// Whether resolv.conf's options (or RES_OPTIONS) name a time-out or a number of attempts: where
// they do not, c-ares keeps defaults of its own, which differ from the C library's.
bool namesTimeouts() {
  const Result<std::string> text = readSystemFile(_PATH_RESCONF, kMaxConfigurationFileBytes);
  const char* environment = std::getenv("RES_OPTIONS");
  std::string options = " ";
  if (environment != nullptr) options.append(environment);
  std::string_view rest = text.ok() ? std::string_view(text.value()) : std::string_view();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("options")) {
      options.push_back(' ');
      options.append(line.substr(7));
    }
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  for (const char* name :
       {" timeout:", " retrans:", " attempts:", " retry:", "\ttimeout:", "\tattempts:"}) {
    if (options.find(name) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> splitServers(const char* csv) {
  std::vector<std::string> servers;
  std::string_view rest = csv == nullptr ? "" : csv;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    servers.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  return servers;
}

ResolverSettings readSettings() {
  ResolverSettings settings;
  settings.resolver = fmt::format("c-ares {}", ares_version(nullptr));
  settings.hostsFile = hostsFileState();
  readConfiguration(settings);
  // c-ares takes an unusable resolv.conf as absent: its defaults hold.
  if (!settings.problem.empty()) settings.configurationFile = "not read: " + settings.problem;
  settings.problem.clear();
  if (!settings.configurationFile.empty() || !namesTimeouts()) settings.timeout = {};
  // Made the way libcurl makes the channel of every handle, so it reads what those read.
  initializeCurlOnce();
  ares_channel_t* channel = nullptr;
  const int made = ares_init_options(&channel, nullptr, 0);
  if (made != ARES_SUCCESS) {
    settings.problem = fmt::format("c-ares could not be set up: {}", ares_strerror(made));
    return settings;
  }
  char* servers = ares_get_servers_csv(channel);
  settings.nameservers = splitServers(servers);
  ares_free_string(servers);
  ares_destroy(channel);
  return settings;
}

#else

// The C library reads its files as they are: a FIFO holds its lookups (in libcurl's resolver
// thread, which the dial leaves behind at its budget).
std::string hostsFileState() {
  const OpenedSystemFile hosts = openSystemFile(kHostsFile, kMaxConfigurationFileBytes);
  if (hosts.ok()) {
    close(hosts.descriptor);
    return fmt::format("{} readable", kHostsFile);
  }
  return fmt::format("{}: {}", kHostsFile, hosts.error.reason);
}

// The first of the C library's files that is no regular file of bounded size.
std::string stallingFile() {
  for (const char* path : {_PATH_RESCONF, "/etc/nsswitch.conf", kHostsFile}) {
    const OpenedSystemFile file = openSystemFile(path, kMaxConfigurationFileBytes);
    if (file.ok()) {
      close(file.descriptor);
    } else if (file.error.fault == SystemFileFault::kNotRegular ||
               file.error.fault == SystemFileFault::kTooLarge) {
      return fmt::format("{}: {}", path, file.error.reason);
    }
  }
  return "";
}

ResolverSettings readSettings() {
  ResolverSettings settings;
  settings.resolver = "the C library's";
  settings.hostsFile = hostsFileState();
  settings.stallingFile = stallingFile();
  readConfiguration(settings);
  return settings;
}

#endif

}  // namespace

ResolverSettings currentResolverSettings() {
  return readSettings();
}

std::string describeResolver(const ResolverSettings& settings) {
  std::string text = settings.resolver + ": ";
  if (!settings.problem.empty()) return text + settings.problem + "; " + settings.hostsFile;
  text += "nameservers " +
          (settings.nameservers.empty() ? std::string("none") : joined(settings.nameservers, ", "));
  text +=
      "; search " + (settings.search.empty() ? std::string("none") : joined(settings.search, " "));
  text += fmt::format("; ndots {}; ", settings.ndots);
  text += settings.timeout.count() == 0 ? settings.resolver + "'s own timeout and attempts; "
                                        : fmt::format("timeout {} ms, {} attempts; ",
                                                      settings.timeout.count(), settings.attempts);
  if (!settings.configurationFile.empty()) text += settings.configurationFile + "; ";
  text += settings.hostsFile;
  return text;
}

}  // namespace nimbrel

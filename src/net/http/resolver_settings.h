#pragma once

#include <chrono>
#include <string>
#include <vector>

// What the resolver behind libcurl would use for a lookup made now: its nameservers as that
// resolver itself lists them (c-ares in the static flavour, from a channel made as libcurl makes
// one, through the same guard over the files; the C library's in the dynamic one), the search
// list, ndots, time-out and attempts as the C library reads resolv.conf (c-ares reads them by the
// same rules but does not tell them back), and whether the hosts file can be read. For people
// (nimbrel-check); the agent asks for none of it.

namespace nimbrel {

struct ResolverSettings {
  std::string resolver;                  // "c-ares 1.34.8", "the C library's"
  std::vector<std::string> nameservers;  // as the resolver lists them, with port or scope
  std::vector<std::string> search;
  int ndots = 1;
  // Per try; zero where resolv.conf sets neither and the resolver keeps its own defaults (c-ares).
  std::chrono::milliseconds timeout{0};
  int attempts = 0;
  // /etc/hosts: "read, 312 bytes" or why it is not ("a FIFO, not a regular file: counts as
  // absent").
  std::string hostsFile;
  // Set when the configuration could not be had at all; the fields above are then the defaults.
  std::string problem;
  // Set when resolv.conf was passed over and the resolver's defaults hold ("not read:
  // /etc/resolv.conf: a FIFO, not a regular file").
  std::string configurationFile;
  // A file the resolver would wait on, or read without end, at each lookup ("/etc/hosts: a FIFO,
  // not a regular file"); only the C library's does, c-ares counts such a file as absent.
  std::string stallingFile;
};

ResolverSettings currentResolverSettings();

// One line for people: "c-ares 1.34.8: nameservers 127.0.0.1:53; search srv.example; ndots 5;
// timeout 1000 ms, 2 attempts; /etc/hosts read, 312 bytes".
std::string describeResolver(const ResolverSettings& settings);

}  // namespace nimbrel

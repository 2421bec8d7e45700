#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::receiver {

// The names the receiver is known by and the origins it lets report: how -allowed-hosts and
// -allowed-origins are read, and how a request's Host and Origin are compared with them.

// Whether `text` is an IPv4 or IPv6 address (without brackets).
bool isAddress(std::string_view text);

// A host name as it is compared: lowercase, without a trailing dot; an IPv6 address without its
// brackets. A "*." in front stands for one label. Nothing for a text that is not a host name or
// an address (a port included).
std::optional<std::string> hostName(std::string_view text);

// This machine's host name (gethostname), which browsers on its network may use for it.
std::string localHostName();

// An origin as browsers send it: "https://example.com:8443", lowercase, the scheme's default port
// left out, no path. Nothing for anything else.
std::optional<std::string> originName(std::string_view text);

// "name", "name:port", "[v6]" or "[v6]:port" as the name alone, compared as hostName() gives it;
// nothing for anything else.
std::optional<std::string> hostOfAuthority(std::string_view authority);

}  // namespace nimbrel::receiver

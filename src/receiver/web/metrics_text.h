#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "receiver/fleet/fleet.h"
#include "receiver/fleet/metrics.h"

namespace nimbrel::receiver {

// Prometheus's text format (version 0.0.4): the counters of `metrics` and, from `fleet` at `now`,
// the instances by state and each instance's last report time. Gives up, with a partial text, when
// `stop` is asked.
std::string renderMetrics(const Metrics& metrics, const Fleet& fleet, Moment now,
                          const std::stop_token& stop = {});

// A label value as the text format writes it: control characters, invalid UTF-8 and the
// characters that reorder text shown as escapeForLog shows them (line feeds kept), then
// backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace nimbrel::receiver

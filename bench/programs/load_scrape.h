#pragma once

// What the load generator reads of the receiver: its Prometheus metrics over HTTP and its memory
// and CPU time from /proc.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::bench {

struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The samples of a Prometheus text exposition; comments and lines that do not parse are skipped.
std::vector<MetricSample> parseMetrics(std::string_view text);

// The figures the load run checks; nothing where the receiver does not export the metric.
struct ReceiverFigures {
  std::optional<double> reportsReceived;
  std::optional<double> instancesReporting;
  // The store delay histogram: cumulative counts by upper bound, +Inf last.
  std::vector<std::pair<double, double>> delayBuckets;
};
ReceiverFigures receiverFigures(const std::vector<MetricSample>& samples);

// The q-quantile of what a histogram counted between two readings, interpolated linearly inside
// its bucket as Prometheus's histogram_quantile does; nothing when it counted nothing.
std::optional<double> histogramQuantile(const std::vector<std::pair<double, double>>& before,
                                        const std::vector<std::pair<double, double>>& after,
                                        double q);

// GET http://HOST/metrics; nothing when the receiver does not answer 200 within ten seconds.
boost::asio::awaitable<std::optional<std::string>> fetchMetrics(
    boost::asio::ip::tcp::endpoint server, std::string host);

struct ProcessSample {
  long rssKiB = 0;
  double cpuSeconds = 0;  // user and system time
};
std::optional<ProcessSample> sampleProcess(pid_t pid);

}  // namespace nimbrel::bench

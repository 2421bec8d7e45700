/*
 * Measures a receiver from outside. fetchMetrics returns the body of one scrape, parseMetrics
 * turns it into samples, and receiverFigures picks out the few that matter, with the delay buckets
 * sorted. histogramQuantile then compares the buckets of two such readings, so a caller keeps an
 * earlier reading to measure a period. sampleProcess stands apart and reads a local process by its
 * ID. The functions share no state.
 */
#include "load_scrape.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

namespace nimbrel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Ten thousand instances make about two megabytes of metrics.
constexpr std::size_t kMetricsLimit = 64 * 1024 * 1024;
constexpr std::chrono::seconds kScrapeTimeout{10};

// The whole text must be a number: "12ms" and an empty text both give nullopt. "+Inf" needs its
// own case because from_chars rejects a leading plus sign.
std::optional<double> parseNumber(std::string_view text) {
  if (text == "+Inf" || text == "Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  double value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// key="value",key="value" with the format's escapes (\\, \" and \n); false when malformed.
bool parseLabels(std::string_view text, std::map<std::string, std::string>& labels) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t equals = text.find('=', at);
    if (equals == std::string_view::npos || equals + 1 >= text.size() || text[equals + 1] != '"')
      return false;
    // For le="0.5",state="x" the equals sign is at 2, the value starts at 4 and its closing quote
    // is at 7, so the next key is read from 9, past the comma.
    std::string key(text.substr(at, equals - at));
    std::string value;
    std::size_t i = equals + 2;
    for (; i < text.size() && text[i] != '"'; ++i) {
      // Stepping over the backslash keeps an escaped quote from ending the value. A backslash that
      // ends the text is kept, and the missing closing quote is then caught below.
      if (text[i] == '\\' && i + 1 < text.size()) {
        ++i;
        value += text[i] == 'n' ? '\n' : text[i];
      } else {
        value += text[i];
      }
    }
    if (i >= text.size()) return false;
    // A repeated key keeps its last value.
    labels[key] = value;
    at = i + 1;
    if (at < text.size() && text[at] == ',') ++at;
  }
  return true;
}

}  // namespace

std::vector<MetricSample> parseMetrics(std::string_view text) {
  std::vector<MetricSample> samples;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline the last line is still parsed, and the emptied text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    MetricSample sample;
    const std::size_t nameEnd = line.find_first_of("{ ");
    if (nameEnd == std::string_view::npos) continue;
    sample.name = std::string(line.substr(0, nameEnd));
    std::string_view rest = line.substr(nameEnd);
    if (rest.front() == '{') {
      // The last brace is taken because a quoted label value may itself contain one.
      const std::size_t close = rest.rfind('}');
      if (close == std::string_view::npos) continue;
      if (!parseLabels(rest.substr(1, close - 1), sample.labels)) continue;
      rest = rest.substr(close + 1);
    }
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Cutting at the next space drops whatever follows the value, such as a timestamp.
    const auto value = parseNumber(rest.substr(0, rest.find(' ')));
    if (!value) continue;
    sample.value = *value;
    samples.push_back(std::move(sample));
  }
  return samples;
}

// Samples of one metric are not added up: a later match overwrites an earlier one. A metric that
// never appears leaves its figure empty, which differs from zero.
ReceiverFigures receiverFigures(const std::vector<MetricSample>& samples) {
  ReceiverFigures figures;
  for (const MetricSample& sample : samples) {
    if (sample.name == "nimbrel_reports_received_total") {
      figures.reportsReceived = sample.value;
    } else if (sample.name == "nimbrel_instances" && sample.labels.count("state") != 0 &&
               sample.labels.at("state") == "reporting") {
      figures.instancesReporting = sample.value;
    } else if (sample.name == "nimbrel_report_store_delay_seconds_bucket" &&
               sample.labels.count("le") != 0) {
      if (const auto bound = parseNumber(sample.labels.at("le"))) {
        figures.delayBuckets.emplace_back(*bound, sample.value);
      }
    }
  }
  // Orders the buckets by bound, numerically, which puts +Inf last. histogramQuantile depends on
  // this order.
  std::sort(figures.delayBuckets.begin(), figures.delayBuckets.end());
  return figures;
}

// With 10 earlier in each bucket and now 14 up to bound 1, 18 up to 2 and 18 up to +Inf, the
// differences are 4, 8 and 8. For q = 0.75 the rank is 6, which falls in the second bucket: 1 + (2
// - 1) * (6 - 4) / (8 - 4) = 1.5.
std::optional<double> histogramQuantile(const std::vector<std::pair<double, double>>& before,
                                        const std::vector<std::pair<double, double>>& after,
                                        double q) {
  std::vector<std::pair<double, double>> counted;
  for (const auto& [bound, count] : after) {
    // A bound that the earlier reading lacks counts from zero.
    double earlier = 0;
    for (const auto& [earlierBound, earlierCount] : before) {
      if (earlierBound == bound) earlier = earlierCount;
    }
    counted.emplace_back(bound, count - earlier);
  }
  // Counts are cumulative, so the last bucket holds the total. A negative total, as after counters
  // started again from zero, also gives nothing.
  if (counted.empty() || counted.back().second <= 0) return std::nullopt;
  const double rank = q * counted.back().second;
  double lowerBound = 0;
  double lowerCount = 0;
  for (const auto& [bound, count] : counted) {
    if (count >= rank) {
      // Beyond the largest finite bound nothing is known but that bound.
      if (bound == std::numeric_limits<double>::infinity()) return lowerBound;
      // Happens only in the first bucket, when it is empty and the rank is 0; the division below
      // would be 0 / 0.
      if (count == lowerCount) return bound;
      return lowerBound + (bound - lowerBound) * (rank - lowerCount) / (count - lowerCount);
    }
    lowerBound = bound;
    lowerCount = count;
  }
  // Reached when the rank exceeds every count, as with q above 1.
  return lowerBound;
}

asio::awaitable<std::optional<std::string>> fetchMetrics(asio::ip::tcp::endpoint server,
                                                         std::string host) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  boost::system::error_code failed;
  // Set once, so connecting, writing and reading share this one deadline.
  stream.expires_after(kScrapeTimeout);
  // redirect_error stores the error in failed instead of throwing, so each step must test it
  // before the next one starts.
  co_await stream.async_connect(server, asio::redirect_error(asio::use_awaitable, failed));
  if (failed) co_return std::nullopt;
  http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
  request.set(http::field::host, host);
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, failed));
  if (failed) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replaces the parser's default limit; a longer body makes the read fail, and the scrape gives
  // nothing.
  parser.body_limit(kMetricsLimit);
  co_await http::async_read(stream, buffer, parser,
                            asio::redirect_error(asio::use_awaitable, failed));
  if (failed || parser.get().result() != http::status::ok) co_return std::nullopt;
  co_return parser.release().body();
}

std::optional<ProcessSample> sampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream status(folder + "/status");
  std::string line;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // stol skips the blanks before the number and stops at the unit after it.
      sample.rssKiB = std::stol(line.substr(6));
      found = true;
    }
  }
  std::ifstream statFile(folder + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: fields are counted after its end.
  const std::size_t nameEnd = stat.rfind(')');
  // A process that has gone leaves both files unreadable and ends here, as does one whose status
  // has no VmRSS line.
  if (!found || nameEnd == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it: from "42 (a b) S 1" the stream starts at "S",
  // which is field 3.
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string field;
  unsigned long long userTicks = 0;
  unsigned long long systemTicks = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) userTicks = std::stoull(field);
    if (i == 15) systemTicks = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  sample.cpuSeconds =
      static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return sample;
}

}  // namespace nimbrel::bench

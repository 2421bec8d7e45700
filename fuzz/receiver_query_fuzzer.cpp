// The receiver's HTTP answers for arbitrary request targets, over a small fleet with history.
//
// Whatever the target (its path, its query, any percent-encoding), the answer is one of 200, 400
// and 404; a JSON answer parses; a page that names the next one leads to a page that parses too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "receiver/web/http_routes.h"

using nimbrel::fuzz::check;
using namespace nimbrel::receiver;
using namespace std::chrono_literals;

namespace {

const nimbrel::SystemTime kStart = nimbrel::SystemTime(std::chrono::seconds(1'800'000'000));

Moment at(nimbrel::SystemTime wall) {
  return {wall, SteadyTime(wall.time_since_epoch())};
}

// A few instances of two accounts, one of them stale and one changed, so that every list and
// filter has something to show.
struct SmallFleet {
  ReceiverOptions options;
  Fleet fleet{FleetSettings{}};
  Metrics metrics;
  ReceiverState context{options, fleet, metrics, [] { return kStart + 100s; },
                        [] { return SteadyTime((kStart + 100s).time_since_epoch()); }};

  SmallFleet() {
    const char* const accounts[] = {"a1", "a 2&x=%"};
    for (int i = 0; i < 6; ++i) {
      nimbrel::InstanceMetadata report{"i-" + std::to_string(i),
                                       "t3.micro",
                                       "u1",
                                       accounts[i % 2],
                                       "192.0.2.7",
                                       "eu-west-1",
                                       "",
                                       ""};
      fleet.record(report, "127.0.0.1:1", at(kStart + std::chrono::seconds(i * 20)));
    }
    fleet.record({"i-0", "t3.large", "u1", "a1", "192.0.2.8", "eu-west-1", "", ""}, "127.0.0.1:1",
                 at(kStart + 95s));
  }
};

void checkAnswer(const HTTPAnswer& answer, std::string_view target) {
  check(answer.status == 200 || answer.status == 400 || answer.status == 404,
        "the answer is 200, 400 or 404", target);
  if (answer.status == 200 && answer.contentType == "application/json") {
    check(nlohmann::json::accept(answer.body), "a JSON answer parses", answer.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SmallFleet fleet;
  const std::string_view target = nimbrel::fuzz::asText(data, size);
  const HTTPAnswer answer = answerRequest(fleet.context, "GET", target);
  checkAnswer(answer, target);
  if (answer.status != 200 || answer.contentType != "application/json") return 0;
  const nlohmann::json page = nlohmann::json::parse(answer.body);
  if (!page.contains("next")) return 0;
  // The next page, asked for as a reader would: the cursor percent-encoded.
  const std::string cursor =
      page["next"].is_string() ? page["next"].get<std::string>() : page["next"].dump();
  std::string encoded;
  for (const unsigned char c : cursor) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 15];
  }
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string next =
      std::string(path) + "?limit=1&" + (path == "/api/events" ? "before=" : "after=") + encoded;
  const HTTPAnswer following = answerRequest(fleet.context, "GET", next);
  check(following.status == 200, "the next page is served", next);
  checkAnswer(following, next);
  return 0;
}

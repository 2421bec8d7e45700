// What one request for a page of the fleet costs at the fleet's default limit (100,000 instances
// in 4 accounts), and so how long it holds the fleet lock: a page in the fleet's own order (a
// walk of the page), a page in another order (one pass that copies the keys under the lock, the
// sort outside it), and the counts the page shows beside it (one pass when the fleet changed,
// none when they are kept).
#include <benchmark/benchmark.h>

#include "receiver/fleet/fleet.h"

namespace nimbrel::receiver {
namespace {

using namespace std::chrono_literals;

const SystemTime kStart = SystemTime(std::chrono::seconds(1'800'000'000));

Moment at(std::chrono::seconds after) {
  return {kStart + after, SteadyTime(kStart.time_since_epoch() + after)};
}

// 100,000 instances, one in ten stale by the time asked about.
const Fleet& largeFleet() {
  static const Fleet* fleet = [] {
    auto* made = new Fleet(FleetSettings{});
    const char* types[] = {"t3.micro", "t3.large", "m5.large", "c6g.xlarge", "r5.2xlarge"};
    const char* regions[] = {"eu-west-1", "us-east-1", "us-west-2", "ap-south-1", "sa-east-1"};
    for (int i = 0; i < 100000; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "i-%08x", i);
      made->record({id, types[i % 5], "user-" + std::to_string(i % 97),
                    "acc-" + std::to_string(i % 4), "10.0.0.1", regions[i % 5], "", ""},
                   "127.0.0.1:1", at(i % 10 == 0 ? 0s : 100s));
    }
    return made;
  }();
  return *fleet;
}

void BM_PageInTheFleetsOrder(benchmark::State& state) {
  const Fleet& fleet = largeFleet();
  const InstanceFilter filter;
  const InstanceKey middle{"acc-2", "i-00009c40"};
  for (auto _ : state) benchmark::DoNotOptimize(fleet.page(at(120s), filter, middle, 100));
}
BENCHMARK(BM_PageInTheFleetsOrder)->Unit(benchmark::kMillisecond);

void BM_PageByDownSince(benchmark::State& state) {
  const Fleet& fleet = largeFleet();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fleet.sortedPage(at(120s), {}, InstanceOrder::kDownSince, false, 50000, 100));
  }
}
BENCHMARK(BM_PageByDownSince)->Unit(benchmark::kMillisecond);

void BM_PageByTypeFilteredByText(benchmark::State& state) {
  const Fleet& fleet = largeFleet();
  InstanceFilter filter;
  filter.text = textFilter("USER-4");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fleet.sortedPage(at(120s), filter, InstanceOrder::kType, true, 0, 100));
  }
}
BENCHMARK(BM_PageByTypeFilteredByText)->Unit(benchmark::kMillisecond);

// The counts made again at each call (each a second after the one before), and kept.
void BM_SummaryMade(benchmark::State& state) {
  const Fleet& fleet = largeFleet();
  auto when = 120s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fleet.summary(at(when), {}));
    when += 1s;
  }
}
BENCHMARK(BM_SummaryMade)->Unit(benchmark::kMillisecond);

void BM_SummaryKept(benchmark::State& state) {
  const Fleet& fleet = largeFleet();
  for (auto _ : state) benchmark::DoNotOptimize(fleet.summary(at(120s), {}));
}
BENCHMARK(BM_SummaryKept)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel::receiver

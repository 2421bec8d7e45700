// One whole collection (the work behind one report) per provider against the loopback fake
// metadata service: CPU time of the collecting thread per report, and requests and connections
// per report.
#include <benchmark/benchmark.h>

#include <map>

#include "metadata/collect_metadata.h"
#include "support/fake_metadata_server.h"

namespace nimbrel {
namespace {

using testing::FakeMetadataServer;
using testing::FakeResponse;

// Maps each path to the answer the fake gives for it. The same map serves the run that names its
// provider and the detected_aws run that names none, so it has to answer the detection probe as
// well as the values read afterwards.
std::map<std::string, FakeResponse> awsService() {
  return {{"/latest/api/token", FakeResponse(200, "AQAEAtokenAQAEAtokenAQAEAtoken==")},
          {"/latest/meta-data/", FakeResponse(200, "instance-id\ninstance-type\n")},
          {"/latest/meta-data/instance-id", FakeResponse(200, "i-0123456789abcdef0")},
          {"/latest/meta-data/instance-type", FakeResponse(200, "t3.micro")},
          {"/latest/meta-data/placement/region", FakeResponse(200, "eu-west-1")},
          {"/latest/meta-data/public-ipv4", FakeResponse(200, "203.0.113.5")}};
}

std::map<std::string, FakeResponse> linodeService() {
  return {{"/v1/token", FakeResponse(200, "linode-token")},
          {"/v1/instance", FakeResponse(200,
                                        "id: 123\nlabel: web-1\ntype: g6-nanode-1\n"
                                        "region: us-east\nimage: linode/debian12\n")},
          {"/v1/network", FakeResponse(200,
                                       "ipv4.public: 192.0.2.7/32 198.51.100.9/32\n"
                                       "ipv6.slaac: 2600:3c00::1/128\n")}};
}

std::map<std::string, FakeResponse> digitalOceanService() {
  return {{"/metadata/v1/id", FakeResponse(200, "3164494")},
          {"/metadata/v1/region", FakeResponse(200, "nyc3")},
          {"/metadata/v1/interfaces/public/0/ipv4/address", FakeResponse(200, "203.0.113.9")}};
}

// Google Benchmark calls this function several times with growing iteration counts. The fake is
// built inside it, so each call starts with no requests counted and the totals at the end belong
// to exactly the iterations of that call.
void collectionBenchmark(benchmark::State& state, std::map<std::string, FakeResponse> service,
                         CloudProvider provider) {
  FakeMetadataServer fake;
  // Answers are scripted before the loop, so filling the fake is not part of the measured time.
  for (const auto& [path, answer] : service) fake.script(path, answer);
  const MetadataEndpoint endpoint = fake.endpoint();
  ReportRequest request;
  request.userID = "u-1";
  request.accountID = "a-1";
  request.provider = provider;
  const WallClock clock = systemWallClock();
  const Environment environment = testing::environmentOf({});
  for (auto _ : state) {
    Result<Report> report =
        collectMetadata(request, clock, environment, endpoint, NewMetadataService, detectProvider);
    // SkipWithError only marks the run as failed. A range-for over the state does not end by
    // itself, so the break is needed to stop collecting.
    if (!report.ok()) {
      state.SkipWithError(report.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(report);
  }
  // The totals cover the whole loop and become averages here: 4,000 requests over 1,000 iterations
  // give 4 requests per report. A value below 1 for connections means that several reports shared
  // one.
  const auto reports = static_cast<double>(state.iterations());
  state.counters["requests/report"] = static_cast<double>(fake.requests().size()) / reports;
  state.counters["connections/report"] = fake.connectionsAccepted() / reports;
}

// With UseRealTime the iteration count is chosen by wall time, since the collecting thread spends
// part of each report waiting for the loopback answers.
BENCHMARK_CAPTURE(collectionBenchmark, aws, awsService(), CloudProvider::kAWS)->UseRealTime();
BENCHMARK_CAPTURE(collectionBenchmark, linode, linodeService(), CloudProvider::kLinode)
    ->UseRealTime();
BENCHMARK_CAPTURE(collectionBenchmark, digitalocean, digitalOceanService(),
                  CloudProvider::kDigitalOcean)
    ->UseRealTime();
// No provider named: the detection probes come first (the AWS probe answers).
BENCHMARK_CAPTURE(collectionBenchmark, detected_aws, awsService(), CloudProvider::kUnknown)
    ->UseRealTime();

}  // namespace
}  // namespace nimbrel

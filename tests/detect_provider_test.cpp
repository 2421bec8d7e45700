/*
 * Checks which provider detectProvider settles on, and with which requests, when a fake metadata
 * server answers, refuses or delays each probe. The probes go out one after another, DigitalOcean,
 * AWS, then Linode, and the first status 200 ends the search. Any other outcome rules out just
 * that provider, and kUnknown is the result when none is left.
 */
#include "metadata/detect_provider.h"

#include <gtest/gtest.h>

#include <map>

#include "support/child_process.h"
#include "support/fake_metadata_server.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeMetadataServer;
using testing::FakeResponse;

const std::string kDigitalOceanProbe = "/metadata/v1/id";
const std::string kAWSProbe = "/latest/meta-data/";
const std::string kLinodeProbe = "/v1/instance";

struct Case {
  std::string name;
  std::map<std::string, FakeResponse> scripts;
  std::string expected;  // the provider's name
  std::vector<std::string> expectedProbes;
};

TEST(DetectProviderTest, FirstProbeAnsweredWith200Decides) {
  // In probing order, so a case decided early expects a prefix: AWS answering gives the first two
  // entries and no Linode probe.
  const std::vector<std::string> all = {"GET " + kDigitalOceanProbe, "GET " + kAWSProbe,
                                        "GET " + kLinodeProbe};
  // Delayed far beyond the limits set below, so it acts as a service that never answers.
  const FakeResponse late = FakeResponse(200, "late").delayed(60s);
  const std::vector<Case> cases = {
      {"all three answer",
       {{kDigitalOceanProbe, FakeResponse(200, "1")},
        {kAWSProbe, FakeResponse(200, "ami-id")},
        {kLinodeProbe, FakeResponse(200, "id: 1")}},
       "digitalocean",
       {all[0]}},
      {"AWS wants a token, Linode answers",
       {{kAWSProbe, FakeResponse(401)}, {kLinodeProbe, FakeResponse(200, "id: 1")}},
       "linode",
       all},
      {"AWS answers", {{kAWSProbe, FakeResponse(200)}}, "aws", {all[0], all[1]}},
      {"a body that never comes is not awaited",
       {{kAWSProbe, FakeResponse(200, "ami-id").bodyDelayed(60s)}},
       "aws",
       {all[0], all[1]}},
      {"a probe past its time-out only rules its provider out",
       {{kDigitalOceanProbe, late}, {kAWSProbe, FakeResponse(200)}},
       "aws",
       {all[0], all[1]}},
      {"nothing answers 200", {{kDigitalOceanProbe, FakeResponse(403)}}, "unknown", all},
      {"nothing answers in time",
       {{kDigitalOceanProbe, late}, {kAWSProbe, late}, {kLinodeProbe, late}},
       "unknown",
       all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadataServer fake;
    for (const auto& [path, answer] : c.scripts) fake.script(path, answer);
    EXPECT_EQ(
        cloudProviderName(detectProvider(fake.endpoint(5s, 200ms), testing::environmentOf({}))),
        c.expected);
    EXPECT_EQ(fake.requestLines(), c.expectedProbes);
    for (const auto& request : fake.requests()) {
      // Detection asks for no token and sends none. An AWS service that insists on one answers 401
      // and is passed over, as in the second case.
      EXPECT_FALSE(request.hasHeader("Metadata-Token"));
      EXPECT_FALSE(request.hasHeader("X-Aws-Ec2-Metadata-Token"));
    }
  }
}

TEST(DetectProviderTest, NoServiceListeningIsUnknown) {
  // Nothing listens on this port, so the connections fail outright instead of timing out; that too
  // has to end in kUnknown.
  const MetadataEndpoint nowhere{
      "127.0.0.1:" + std::to_string(testing::freeLoopbackPort()), 5s, 200ms, {}};
  EXPECT_EQ(detectProvider(nowhere, testing::environmentOf({})), CloudProvider::kUnknown);
}

}  // namespace
}  // namespace nimbrel

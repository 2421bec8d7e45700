#include "metadata/collect_metadata.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_metadata_server.h"
#include "support/log_capture.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeMetadataServer;
using testing::FakeResponse;

Options options(std::string id, std::string type, std::string region, std::string ip,
                std::string provider = "unknown") {
  Options opts;
  opts.UserID = "u-1";
  opts.AccountID = "a-1";
  opts.InstanceID = std::move(id);
  opts.InstanceType = std::move(type);
  opts.Region = std::move(region);
  opts.IPv4 = std::move(ip);
  opts.Provider = std::move(provider);
  return opts;
}

// A metadata service that answers like AWS (its detection probe included) and like DigitalOcean
// on its value paths, but not on the DigitalOcean probe path, which is its ID.
std::map<std::string, FakeResponse> awsService() {
  return {{"/latest/api/token", FakeResponse(200, "t")},
          {"/latest/meta-data/", FakeResponse(200, "instance-id\n")},
          {"/latest/meta-data/instance-id", FakeResponse(200, "i-aws")},
          {"/latest/meta-data/instance-type", FakeResponse(200, "t3.micro")},
          {"/latest/meta-data/placement/region", FakeResponse(200, "eu-west-1")},
          {"/latest/meta-data/public-ipv4", FakeResponse(200, "203.0.113.5")}};
}

struct Identity {
  std::string id, type, ipv4, region;
  bool operator==(const Identity&) const = default;
};
void PrintTo(const Identity& v, std::ostream* os) {
  *os << "{" << v.id << ", " << v.type << ", " << v.ipv4 << ", " << v.region << "}";
}

struct Case {
  std::string name;
  Options opts;
  std::map<std::string, FakeResponse> scripts;
  std::string expectedError;  // empty when a record is expected
  Identity expected;
  std::vector<std::string> expectedLog;
  std::vector<std::string> expectedRequests;
};

TEST(CollectMetadataTest, FillsTheRecordByPolicy) {
  const std::vector<std::string> probes = {"GET /metadata/v1/id", "GET /latest/meta-data/",
                                           "GET /v1/instance"};
  const std::vector<Case> cases = {
      {"command line only, whatever the provider",
       options("i-cli", "t-cli", "r-cli", "198.51.100.1", "aws"),
       awsService(),
       "",
       {"i-cli", "t-cli", "198.51.100.1", "r-cli"},
       {"使用命令行参数: ID=i-cli, Type=t-cli, Region=r-cli"},
       {}},
      {"command line without address",
       options("i-cli", "t-cli", "r-cli", ""),
       {},
       "",
       {"i-cli", "t-cli", "", "r-cli"},
       {"使用命令行参数: ID=i-cli, Type=t-cli, Region=r-cli"},
       {}},
      {"ID alone, nothing detected",
       options("i-cli", "", "", "198.51.100.1"),
       {},
       "",
       {"i-cli", "", "198.51.100.1", ""},
       {"无法检测云服务商，使用命令行参数"},
       probes},
      {"nothing given, nothing detected",
       options("", "t-cli", "r-cli", ""),
       {},
       "无法检测云服务商，请通过-provider参数指定",
       {},
       {},
       probes},
      {"named provider, every value from its service",
       options("", "", "", "", "aws"),
       awsService(),
       "",
       {"i-aws", "t3.micro", "203.0.113.5", "eu-west-1"},
       {},
       {"PUT /latest/api/token", "GET /latest/meta-data/instance-id",
        "GET /latest/meta-data/instance-type", "GET /latest/meta-data/placement/region",
        "GET /latest/meta-data/public-ipv4"}},
      {"options win over the service",
       options("i-cli", "", "r-cli", "", "aws"),
       awsService(),
       "",
       {"i-cli", "t3.micro", "203.0.113.5", "r-cli"},
       {},
       {"PUT /latest/api/token", "GET /latest/meta-data/instance-type",
        "GET /latest/meta-data/public-ipv4"}},
      {"detected provider",
       options("", "", "", ""),
       awsService(),
       "",
       {"i-aws", "t3.micro", "203.0.113.5", "eu-west-1"},
       {},
       {probes[0], probes[1], "PUT /latest/api/token", "GET /latest/meta-data/instance-id",
        "GET /latest/meta-data/instance-type", "GET /latest/meta-data/placement/region",
        "GET /latest/meta-data/public-ipv4"}},
      {"instance ID unavailable ends the report",
       options("", "", "", "", "aws"),
       {{"/latest/api/token", FakeResponse(200, "t")}},
       "获取实例ID失败: status: 404",
       {},
       {},
       {"PUT /latest/api/token", "GET /latest/meta-data/instance-id"}},
      {"DigitalOcean: no type and no message",
       options("", "", "", "", "digitalocean"),
       {{"/metadata/v1/id", FakeResponse(200, "42")},
        {"/metadata/v1/region", FakeResponse(200, "nyc3")}},
       "",
       {"42", "", "", "nyc3"},
       {},
       {"GET /metadata/v1/id", "GET /metadata/v1/region",
        "GET /metadata/v1/interfaces/public/0/ipv4/address"}},
      {"Linode: failures after the ID leave fields empty",
       options("", "", "", "", "linode"),
       {{"/v1/token", FakeResponse(200, "t")}, {"/v1/instance", FakeResponse(200, "id: 7\n")}},
       "",
       {"7", "", "", ""},
       {},
       {"PUT /v1/token", "GET /v1/instance", "GET /v1/instance", "GET /v1/instance",
        "GET /v1/network"}},
      {"a provider without a client",
       options("", "", "", "", "other"),
       awsService(),
       "不支持的云服务商: other",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadataServer fake;
    for (const auto& [path, answer] : c.scripts) fake.script(path, answer);
    testing::LogCapture log;
    auto record = collectMetadata(c.opts, fake.endpoint(5s, 200ms));
    EXPECT_EQ(log.messages(), c.expectedLog);
    EXPECT_EQ(fake.requestLines(), c.expectedRequests);
    if (!c.expectedError.empty()) {
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error().message, c.expectedError);
      continue;
    }
    ASSERT_TRUE(record.ok()) << record.error().message;
    const InstanceMetadata& r = record.value();
    EXPECT_EQ((Identity{r.InstanceID, r.InstanceType, r.IPv4, r.Region}), c.expected);
    EXPECT_EQ(r.UserID, "u-1");
    EXPECT_EQ(r.AccountID, "a-1");
    for (const std::string& stamp : {r.ReportTime, r.LaunchTime}) {
      EXPECT_TRUE(stamp.size() == 20 || stamp.size() == 25) << stamp;
    }
  }
}

// Nothing is kept from one report to the next: each asks for a new token.
TEST(CollectMetadataTest, EveryReportStartsAfresh) {
  FakeMetadataServer fake;
  for (const auto& [path, answer] : awsService()) fake.script(path, answer);
  const Options opts = options("i-cli", "t-cli", "", "", "aws");
  ASSERT_TRUE(collectMetadata(opts, fake.endpoint()).ok());
  ASSERT_TRUE(collectMetadata(opts, fake.endpoint()).ok());
  const std::vector<std::string> oneReport = {"PUT /latest/api/token",
                                              "GET /latest/meta-data/placement/region",
                                              "GET /latest/meta-data/public-ipv4"};
  std::vector<std::string> twoReports = oneReport;
  twoReports.insert(twoReports.end(), oneReport.begin(), oneReport.end());
  EXPECT_EQ(fake.requestLines(), twoReports);
  EXPECT_EQ(fake.connectionsAccepted(), 2);
}

// The way an agent on an instance behind a proxy reaches the service: through the proxy named by
// the standard variables, which the fake plays.
TEST(CollectMetadataTest, ReachesTheServiceThroughAProxy) {
  FakeMetadataServer fake;
  for (const auto& [path, answer] : awsService()) fake.script(path, answer);
  const MetadataEndpoint endpoint{"metadata.invalid", 5s, 200ms,
                                  testing::environmentOf({{"HTTP_PROXY", fake.proxyURL()}})};
  auto record = collectMetadata(options("", "", "", ""), endpoint);
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record.value().InstanceID, "i-aws");
  EXPECT_EQ(record.value().IPv4, "203.0.113.5");
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, "http://metadata.invalid/metadata/v1/id");
  for (const auto& request : requests) EXPECT_EQ(request.header("Host"), "metadata.invalid");
}

}  // namespace
}  // namespace nimbrel

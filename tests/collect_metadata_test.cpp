/*
 * Runs collectMetadata with the real service clients and the real provider detection against a
 * fake metadata server, and checks the record, its JSON, the log lines, the error and the requests
 * made. A test sets up its own FakeMetadataServer, builds a request and passes both through
 * collect() with a stepping clock. Values given in the request are kept, and missing ones are
 * asked of the named or detected service. The expected stamps depend on the process-wide time
 * zone, so every test runs in the fixture that pins it.
 */
#include "metadata/collect_metadata.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <memory>

#include "support/fake_metadata_server.h"
#include "support/log_capture.h"
#include "support/test_environment.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeMetadataServer;
using testing::FakeResponse;

// The user and account are the same for all tests, which compare them as constants. Leaving the
// provider at kUnknown makes collectMetadata probe for one, unless ID, type and region are all
// given.
ReportRequest request(std::string id, std::string type, std::string region, std::string ip,
                      CloudProvider provider = CloudProvider::kUnknown) {
  ReportRequest request;
  request.userID = "u-1";
  request.accountID = "a-1";
  request.instanceID = std::move(id);
  request.instanceType = std::move(type);
  request.region = std::move(region);
  request.publicIPv4 = std::move(ip);
  request.provider = provider;
  return request;
}

// 2024-05-01T05:45:07.9Z, and a clock that starts there and is one second later at every read, so
// that a test sees which stamp was read first.
const SystemTime kInstant = SystemTime(std::chrono::seconds(1714542307)) + 900ms;
// The next instant sits behind a shared_ptr, so copies of the clock go on with one sequence
// instead of each starting again at kInstant. The first read gives 05:45:07.9Z, the second
// 05:45:08.9Z.
WallClock steppingClock() {
  auto next = std::make_shared<SystemTime>(kInstant);
  return [next] {
    const SystemTime now = *next;
    *next += 1s;
    return now;
  };
}

// A collection with the real clients and the real detection, against the test's endpoint, with no
// proxy variable unless `environment` has one.
Result<Report> collect(const ReportRequest& request, const WallClock& clock,
                       const MetadataEndpoint& endpoint,
                       const Environment& environment = testing::environmentOf({})) {
  return collectMetadata(request, clock, environment, endpoint, NewMetadataService, detectProvider);
}

// The reports' time stamps are local time: the tests fix the zone (a POSIX rule, so that no
// time-zone database is needed).
class CollectMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts the offset westwards, so "-8" is eight hours east of UTC and 05:45:07Z becomes
    // 13:45:07+08:00. The name needs the angle brackets because it holds a sign and digits.
    setenv("TZ", "<+08>-8", 1);
    tzset();
  }
  // TZ belongs to the whole process: without this the fixed zone would carry over into tests that
  // run later in it.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// A metadata service that answers like AWS (its detection probe included) and like DigitalOcean
// on its value paths, but not on the DigitalOcean probe path, which is its ID.
std::map<std::string, FakeResponse> awsService() {
  // A path that is not scripted is answered 404. That is how detection gets past the DigitalOcean
  // probe here and settles on AWS.
  return {{"/latest/api/token", FakeResponse(200, "t")},
          {"/latest/meta-data/", FakeResponse(200, "instance-id\n")},
          {"/latest/meta-data/instance-id", FakeResponse(200, "i-aws")},
          {"/latest/meta-data/instance-type", FakeResponse(200, "t3.micro")},
          {"/latest/meta-data/placement/region", FakeResponse(200, "eu-west-1")},
          {"/latest/meta-data/public-ipv4", FakeResponse(200, "203.0.113.5")}};
}

// The address comes before the region here, while request() takes the region first. All four are
// strings, so a swapped pair in a table row compiles and shows up only as a failed comparison.
struct Identity {
  std::string id, type, ipv4, region;
  bool operator==(const Identity&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Identity; without it a failed comparison would print raw bytes.
void PrintTo(const Identity& v, std::ostream* os) {
  *os << "{" << v.id << ", " << v.type << ", " << v.ipv4 << ", " << v.region << "}";
}

// The log lines and requests are compared whole and in order, for failing cases too; `expected` is
// read only when expectedError is empty.
struct Case {
  std::string name;
  ReportRequest request;
  std::map<std::string, FakeResponse> scripts;
  std::string expectedError;  // empty when a record is expected
  Identity expected;
  std::vector<std::string> expectedLog;
  std::vector<std::string> expectedRequests;
};

TEST_F(CollectMetadataTest, FillsTheRecordByPolicy) {
  // The order in which detection tries the providers. The whole list is expected when no probe is
  // answered with 200, a prefix of it when one is.
  const std::vector<std::string> probes = {"GET /metadata/v1/id", "GET /latest/meta-data/",
                                           "GET /v1/instance"};
  // With ID, type and region given no request is made, even if the address is missing. When
  // detection fails, a given ID still yields a record, while type and region without an ID are an
  // error. The token is fetched once per report, but values are not shared: in the Linode row
  // /v1/instance is read three times, and its body "id: 7" leaves type and region empty.
  const std::vector<Case> cases = {
      {"command line only, whatever the provider",
       request("i-cli", "t-cli", "r-cli", "198.51.100.1", CloudProvider::kAWS),
       awsService(),
       "",
       {"i-cli", "t-cli", "198.51.100.1", "r-cli"},
       {"使用命令行参数: ID=i-cli, Type=t-cli, Region=r-cli"},
       {}},
      {"command line without address",
       request("i-cli", "t-cli", "r-cli", ""),
       {},
       "",
       {"i-cli", "t-cli", "", "r-cli"},
       {"使用命令行参数: ID=i-cli, Type=t-cli, Region=r-cli"},
       {}},
      {"ID alone, nothing detected",
       request("i-cli", "", "", "198.51.100.1"),
       {},
       "",
       {"i-cli", "", "198.51.100.1", ""},
       {"无法检测云服务商，使用命令行参数"},
       probes},
      {"nothing given, nothing detected",
       request("", "t-cli", "r-cli", ""),
       {},
       "无法检测云服务商，请通过-provider参数指定",
       {},
       {},
       probes},
      {"named provider, every value from its service",
       request("", "", "", "", CloudProvider::kAWS),
       awsService(),
       "",
       {"i-aws", "t3.micro", "203.0.113.5", "eu-west-1"},
       {},
       {"PUT /latest/api/token", "GET /latest/meta-data/instance-id",
        "GET /latest/meta-data/instance-type", "GET /latest/meta-data/placement/region",
        "GET /latest/meta-data/public-ipv4"}},
      {"options win over the service",
       request("i-cli", "", "r-cli", "", CloudProvider::kAWS),
       awsService(),
       "",
       {"i-cli", "t3.micro", "203.0.113.5", "r-cli"},
       {},
       {"PUT /latest/api/token", "GET /latest/meta-data/instance-type",
        "GET /latest/meta-data/public-ipv4"}},
      {"detected provider",
       request("", "", "", ""),
       awsService(),
       "",
       {"i-aws", "t3.micro", "203.0.113.5", "eu-west-1"},
       {},
       {probes[0], probes[1], "PUT /latest/api/token", "GET /latest/meta-data/instance-id",
        "GET /latest/meta-data/instance-type", "GET /latest/meta-data/placement/region",
        "GET /latest/meta-data/public-ipv4"}},
      {"instance ID unavailable ends the report",
       request("", "", "", "", CloudProvider::kAWS),
       {{"/latest/api/token", FakeResponse(200, "t")}},
       "获取实例ID失败: status: 404",
       {},
       {},
       {"PUT /latest/api/token", "GET /latest/meta-data/instance-id"}},
      {"DigitalOcean: no type and no message",
       request("", "", "", "", CloudProvider::kDigitalOcean),
       {{"/metadata/v1/id", FakeResponse(200, "42")},
        {"/metadata/v1/region", FakeResponse(200, "nyc3")}},
       "",
       {"42", "", "", "nyc3"},
       {},
       {"GET /metadata/v1/id", "GET /metadata/v1/region",
        "GET /metadata/v1/interfaces/public/0/ipv4/address"}},
      {"Linode: failures after the ID leave fields empty",
       request("", "", "", "", CloudProvider::kLinode),
       {{"/v1/token", FakeResponse(200, "t")}, {"/v1/instance", FakeResponse(200, "id: 7\n")}},
       "",
       {"7", "", "", ""},
       {},
       {"PUT /v1/token", "GET /v1/instance", "GET /v1/instance", "GET /v1/instance",
        "GET /v1/network"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the scripts and recorded requests of one row out of the
    // next.
    FakeMetadataServer fake;
    for (const auto& [path, answer] : c.scripts) fake.script(path, answer);
    // The capture has to exist before the collection runs, or its messages would be missed.
    testing::LogCapture log;
    const Result<Report> report = collect(c.request, steppingClock(), fake.endpoint(5s, 200ms));
    // Checked before the branch on the error, so that a failing report is also held to its exact
    // log and requests.
    EXPECT_EQ(log.messages(), c.expectedLog);
    EXPECT_EQ(fake.requestLines(), c.expectedRequests);
    if (!c.expectedError.empty()) {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error().message, c.expectedError);
      // A failed report has no value to look into, so the checks below are for records only.
      continue;
    }
    ASSERT_TRUE(report.ok()) << report.error().message;
    const InstanceMetadata& r = report.value().metadata;
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into further macro arguments.
    EXPECT_EQ((Identity{r.InstanceID, r.InstanceType, r.IPv4, r.Region}), c.expected);
    EXPECT_EQ(r.UserID, "u-1");
    EXPECT_EQ(r.AccountID, "a-1");
    // The report time is read first, the launch time right after it.
    EXPECT_EQ(r.ReportTime, "2024-05-01T13:45:07+08:00");
    // One second after the report time, which shows the order of the two clock reads. As both
    // instants end in .9 s, the stamps also show that fractions are cut off: rounding would give
    // 08 and 09.
    EXPECT_EQ(r.LaunchTime, "2024-05-01T13:45:08+08:00");
    EXPECT_EQ(report.value().json, encodeReportJSON(r));
  }
}

// Nothing is kept from one report to the next: each asks for a new token.
TEST_F(CollectMetadataTest, EveryReportStartsAfresh) {
  FakeMetadataServer fake;
  for (const auto& [path, answer] : awsService()) fake.script(path, answer);
  // The region is left out on purpose: with ID, type and region all given the service would not be
  // asked at all, and there would be no token to count.
  const ReportRequest given = request("i-cli", "t-cli", "", "", CloudProvider::kAWS);
  ASSERT_TRUE(collect(given, steppingClock(), fake.endpoint()).ok());
  ASSERT_TRUE(collect(given, steppingClock(), fake.endpoint()).ok());
  const std::vector<std::string> oneReport = {"PUT /latest/api/token",
                                              "GET /latest/meta-data/placement/region",
                                              "GET /latest/meta-data/public-ipv4"};
  std::vector<std::string> twoReports = oneReport;
  twoReports.insert(twoReports.end(), oneReport.begin(), oneReport.end());
  EXPECT_EQ(fake.requestLines(), twoReports);
  // Six requests over two connections: the three of one report share a connection, and the second
  // report opens its own.
  EXPECT_EQ(fake.connectionsAccepted(), 2);
}

// The way an agent on an instance behind a proxy reaches the service: through the proxy named by
// the standard variables, which the fake plays.
TEST_F(CollectMetadataTest, ReachesTheServiceThroughAProxy) {
  FakeMetadataServer fake;
  for (const auto& [path, answer] : awsService()) fake.script(path, answer);
  // Names under .invalid are reserved and never resolve, so a direct request could not succeed: a
  // complete report means that the proxy was used.
  const MetadataEndpoint endpoint{"metadata.invalid", 5s, 200ms, {}};
  const Result<Report> report = collect(request("", "", "", ""), steppingClock(), endpoint,
                                        testing::environmentOf({{"HTTP_PROXY", fake.proxyURL()}}));
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report.value().metadata.InstanceID, "i-aws");
  EXPECT_EQ(report.value().metadata.IPv4, "203.0.113.5");
  const auto requests = fake.requests();
  // front() on an empty vector is undefined, hence an ASSERT that ends the test here.
  ASSERT_FALSE(requests.empty());
  // A proxy is sent the absolute URL as the target, not just the path. The first request is the
  // DigitalOcean probe, so detection goes through the proxy as well as the value requests.
  EXPECT_EQ(requests.front().target, "http://metadata.invalid/metadata/v1/id");
  for (const auto& request : requests) EXPECT_EQ(request.header("Host"), "metadata.invalid");
}

// The report's bytes as they go on the wire, time stamps included.
TEST_F(CollectMetadataTest, HandsBackTheFinishedReport) {
  FakeMetadataServer fake;
  const Result<Report> report =
      collect(request("i-1", "t2.micro", "us-east-1", "", CloudProvider::kAWS), steppingClock(),
              fake.endpoint());
  ASSERT_TRUE(report.ok()) << report.error().message;
  // Compared as text, since parsing would hide the order of the keys. An unknown address is
  // written as an empty string, not left out, and launch_time comes before report_time although
  // its clock read is the later one.
  EXPECT_EQ(report.value().json,
            R"({"instance_id":"i-1","instance_type":"t2.micro","user_id":"u-1","account_id":"a-1",)"
            R"("ipv4":"","region":"us-east-1","launch_time":"2024-05-01T13:45:08+08:00",)"
            R"("report_time":"2024-05-01T13:45:07+08:00"})");
  // The three options suffice even with AWS named, and nothing is scripted on the fake.
  EXPECT_TRUE(fake.requests().empty());
}

// A failure's kind travels up through every layer's words: a caller tells a time-out from a
// refusal without reading them.
TEST_F(CollectMetadataTest, AFailureKeepsItsKindThroughEveryLayer) {
  // The token is answered at once, so the time-out falls on the request for the instance ID. AWS
  // puts one layer of words before "Get ", Linode two, and the kind has to survive both.
  const struct {
    CloudProvider provider;
    std::map<std::string, FakeResponse> scripts;
    std::string prefix;
  } cases[] = {
      {CloudProvider::kAWS,
       {{"/latest/api/token", FakeResponse(200, "t")},
        {"/latest/meta-data/instance-id", FakeResponse(200, "late").delayed(60s)}},
       "获取实例ID失败: Get "},
      {CloudProvider::kLinode,
       {{"/v1/token", FakeResponse(200, "t")},
        {"/v1/instance", FakeResponse(200, "late").delayed(60s)}},
       "获取实例ID失败: 获取实例信息失败: Get "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cloudProviderName(c.provider));
    FakeMetadataServer fake;
    for (const auto& [path, answer] : c.scripts) fake.script(path, answer);
    // Limits of 200 ms against an answer delayed by 60 s keep the test quick and leave no doubt
    // about which comes first.
    const Result<Report> report =
        collect(request("", "", "", "", c.provider), steppingClock(), fake.endpoint(200ms, 200ms));
    ASSERT_FALSE(report.ok());
    EXPECT_TRUE(report.error().message.starts_with(c.prefix)) << report.error().message;
    EXPECT_EQ(report.error().kind, ErrorKind::kTimeout);
  }
}

}  // namespace
}  // namespace nimbrel

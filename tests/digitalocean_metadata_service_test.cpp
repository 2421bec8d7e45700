#include "metadata/digitalocean_metadata_service.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_metadata_server.h"

namespace nimbrel {
namespace {

using testing::FakeMetadataServer;
using testing::FakeResponse;

using Scripts = std::map<std::string, std::vector<FakeResponse>>;

const std::string kID = "/metadata/v1/id";
const std::string kRegion = "/metadata/v1/region";
const std::string kAddress = "/metadata/v1/interfaces/public/0/ipv4/address";
const std::string kNoType =
    "error: DigitalOcean 元数据 API 不支持获取实例类型，请使用 -type 参数指定";

Scripts values(Scripts scripts) {
  scripts.try_emplace(kID, std::vector{FakeResponse(200, "3164494\n")});
  scripts.try_emplace(kRegion, std::vector{FakeResponse(200, " nyc3 ")});
  scripts.try_emplace(kAddress, std::vector{FakeResponse(200, "203.0.113.5\n")});
  return scripts;
}

struct Case {
  std::string name;
  Scripts scripts;
  std::vector<std::string> expectedResults;  // ID, type, region, address
};

// Whatever the answers, a report costs three plain GETs: the type is never asked for.
TEST(DigitalOceanMetadataServiceTest, AnswersEachScript) {
  const std::vector<Case> cases = {
      {"values trimmed", values({}), {"3164494", kNoType, "nyc3", "203.0.113.5"}},
      {"404 on the ID and on the address",
       values({{kID, {FakeResponse(404)}}, {kAddress, {FakeResponse(404)}}}),
       {"error: status: 404", kNoType, "nyc3", "error: status: 404"}},
      {"gzip and a redirect",
       values({{kID, {FakeResponse(200, "42").gzipped()}},
               {kRegion, {FakeResponse(302).withHeader("Location", "/metadata/v1/region2")}},
               {"/metadata/v1/region2", {FakeResponse(200, "ams3")}}}),
       {"42", kNoType, "ams3", "203.0.113.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadataServer fake;
    for (const auto& [path, answers] : c.scripts) fake.script(path, answers);
    DigitalOceanMetadataService service(fake.endpoint());
    EXPECT_EQ(testing::askInReportOrder(service), c.expectedResults);
    std::vector<std::string> sent;
    for (const auto& request : fake.requests()) {
      if (request.path != "/metadata/v1/region2") sent.push_back(request.line());
      EXPECT_FALSE(request.hasHeader("Accept"));
      EXPECT_FALSE(request.hasHeader("Metadata-Token"));
      EXPECT_FALSE(request.hasHeader("X-Aws-Ec2-Metadata-Token"));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"GET " + kID, "GET " + kRegion, "GET " + kAddress}));
  }
}

}  // namespace
}  // namespace nimbrel

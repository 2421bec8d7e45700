/*
 * Runs DigitalOceanMetadataService through scripted answers and compares its four results and the
 * requests it sent. values() supplies a good answer for each path, and a row replaces just those
 * it is about.
 */
#include "metadata/digitalocean_metadata_service.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_metadata_server.h"
#include "support/metadata_client_harness.h"

namespace nimbrel {
namespace {

using testing::FakeResponse;
using testing::Scripts;

const std::string kID = "/metadata/v1/id";
const std::string kRegion = "/metadata/v1/region";
const std::string kAddress = "/metadata/v1/interfaces/public/0/ipv4/address";
// Failures appear among the results as text starting with "error: ", so values and errors can
// share one list.
const std::string kNoType =
    "error: DigitalOcean 元数据 API 不支持获取实例类型，请使用 -type 参数指定";

// Scripts passed in win over these defaults. The defaults carry blanks and line ends on purpose: "
// nyc3 " must come out as "nyc3".
Scripts values(Scripts scripts) {
  return testing::withDefaults(std::move(scripts),
                               {{kID, {FakeResponse(200, "3164494\n")}},
                                {kRegion, {FakeResponse(200, " nyc3 ")}},
                                {kAddress, {FakeResponse(200, "203.0.113.5\n")}}});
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
    const testing::ClientRun run = testing::runClient<DigitalOceanMetadataService>(c.scripts);
    EXPECT_EQ(run.results, c.expectedResults);
    std::vector<std::string> sent;
    for (const auto& request : run.requests) {
      // The redirect's target is left out of the list, so the same three GETs can be expected of
      // every row; the header checks below still cover it.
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

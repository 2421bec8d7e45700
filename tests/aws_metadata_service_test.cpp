/*
 * Drives the AWS metadata client against a scripted loopback server and checks two sides of it:
 * the values or errors it hands back, and the exact requests it sent to get them. The table test
 * lays each case's scripts over a set of good default answers, runs the client through a shared
 * harness and compares results and request lines. The remaining tests build the service by hand,
 * because they look at the life of a token, at the kind of an error, or at a time-out.
 */
#include "metadata/aws_metadata_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/fake_metadata_server.h"
#include "support/metadata_client_harness.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeMetadataServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::Scripts;

const std::string kToken = "/latest/api/token";
const std::string kID = "/latest/meta-data/instance-id";
const std::string kType = "/latest/meta-data/instance-type";
const std::string kRegion = "/latest/meta-data/placement/region";
const std::string kAddress = "/latest/meta-data/public-ipv4";

// Request descriptions: the TTL header on the PUT, the token (if any) on each GET.
const std::string kPut = "PUT /latest/api/token X-Aws-Ec2-Metadata-Token-Ttl-Seconds=21600";
// An empty token still yields a description ending in "Token=", so a header sent empty is told
// apart from one left out, which is what tokenless describes.
std::string tokened(const std::string& path, const std::string& token) {
  return "GET " + path + " X-Aws-Ec2-Metadata-Token=" + token;
}
std::string tokenless(const std::string& path) {
  return "GET " + path;
}

// A case's own entries win over these defaults: the case that scripts 404 for the ID expects that
// 404, not i-0abc. The newline, blanks and tab around three of the defaults are deliberate, since
// the expected values are trimmed.
Scripts values(Scripts scripts) {
  return testing::withDefaults(std::move(scripts),
                               {{kID, {FakeResponse(200, "i-0abc\n")}},
                                {kType, {FakeResponse(200, " t3.micro ")}},
                                {kRegion, {FakeResponse(200, "eu-west-1")}},
                                {kAddress, {FakeResponse(200, "\t203.0.113.5\r\n")}}});
}

// The four results are compared as strings: a failure reads "error: " and its message, with {base}
// in place of the fake's address, which changes from run to run. A missing public address is an
// empty string and no error.
struct Case {
  std::string name;
  Scripts scripts;
  std::vector<std::string> expectedResults;  // ID, type, region, address
  std::vector<std::string> expectedRequests;
};

TEST(AWSMetadataServiceTest, AnswersEachScript) {
  const std::vector<std::string> granted = {"i-0abc", "t3.micro", "eu-west-1", "203.0.113.5"};
  // Starts with the quote that closes the URL, so "error: Get \"{base}" + kID + invalidToken reads
  // as one whole message.
  const std::string invalidToken =
      "\": http: invalid header field value for \"X-Aws-Ec2-Metadata-Token\"";
  // The request lists show when a token is remembered. A refused or empty one is not, so four
  // values cost four PUTs and four GETs. One with a trailing newline is: a single PUT, then no GET
  // at all, because each request fails while its header is being built.
  const std::vector<Case> cases = {
      {"token granted: one PUT, every GET carries it, values trimmed",
       values({{kToken, {FakeResponse(200, "AQAEtoken==")}}}),
       granted,
       {kPut, tokened(kID, "AQAEtoken=="), tokened(kType, "AQAEtoken=="),
        tokened(kRegion, "AQAEtoken=="), tokened(kAddress, "AQAEtoken==")}},
      {"token refused: a PUT before every tokenless GET",
       values({{kToken, {FakeResponse(403)}}}),
       granted,
       {kPut, tokenless(kID), kPut, tokenless(kType), kPut, tokenless(kRegion), kPut,
        tokenless(kAddress)}},
      {"empty token: sent empty, fetched again before every GET",
       values({{kToken, {FakeResponse(200, "")}}}),
       granted,
       {kPut, tokened(kID, ""), kPut, tokened(kType, ""), kPut, tokened(kRegion, ""), kPut,
        tokened(kAddress, "")}},
      {"token with a trailing newline is kept and never sent",
       values({{kToken, {FakeResponse(200, "AQAEtoken==\n")}}}),
       {"error: Get \"{base}" + kID + invalidToken, "error: Get \"{base}" + kType + invalidToken,
        "error: Get \"{base}" + kRegion + invalidToken, ""},
       {kPut}},
      {"token PUT redirected with 307 keeps the PUT",
       values({{kToken, {FakeResponse(307).withHeader("Location", "/token2")}},
               {"/token2", {FakeResponse(200, "t2")}}}),
       granted,
       {kPut, "PUT /token2 X-Aws-Ec2-Metadata-Token-Ttl-Seconds=21600", tokened(kID, "t2"),
        tokened(kType, "t2"), tokened(kRegion, "t2"), tokened(kAddress, "t2")}},
      {"404 on the ID and on the address; 401 is not retried",
       values({{kToken, {FakeResponse(200, "t")}},
               {kID, {FakeResponse(404)}},
               {kType, {FakeResponse(401)}},
               {kAddress, {FakeResponse(404)}}}),
       {"error: status: 404", "error: status: 401", "eu-west-1", ""},
       {kPut, tokened(kID, "t"), tokened(kType, "t"), tokened(kRegion, "t"),
        tokened(kAddress, "t")}},
      {"gzip answers are decoded",
       values({{kToken, {FakeResponse(200, "t").gzipped()}},
               {kID, {FakeResponse(200, "i-zip\n").gzipped()}}}),
       {"i-zip", "t3.micro", "eu-west-1", "203.0.113.5"},
       {kPut, tokened(kID, "t"), tokened(kType, "t"), tokened(kRegion, "t"),
        tokened(kAddress, "t")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ClientRun run = testing::runClient<AWSMetadataService>(c.scripts);
    EXPECT_EQ(run.results, c.expectedResults);
    EXPECT_EQ(testing::describeRequests(run.requests, {"X-Aws-Ec2-Metadata-Token",
                                                       "X-Aws-Ec2-Metadata-Token-Ttl-Seconds"}),
              c.expectedRequests);
    // These headers are not part of the descriptions compared above, so they are checked request
    // by request, on a redirected PUT as well.
    for (const auto& request : run.requests) {
      EXPECT_FALSE(request.hasHeader("Accept"));
      if (request.method == "PUT") {
        EXPECT_EQ(request.header("Content-Length"), "0");
      }
    }
  }
}

TEST(AWSMetadataServiceTest, EveryClientFetchesItsOwnToken) {
  FakeMetadataServer fake;
  for (const auto& [path, answers] : values({{kToken, {FakeResponse(200, "t")}}})) {
    fake.script(path, answers);
  }
  for (int report = 0; report < 2; ++report) {
    // Built inside the loop so that the token ends with its service; one service for both rounds
    // would ask for a single token.
    AWSMetadataService service(fake.endpoint(), testing::environmentOf({}));
    ASSERT_TRUE(service.GetInstanceID().ok());
  }
  EXPECT_EQ(fake.requestLines(), (std::vector<std::string>{"PUT " + kToken, "GET " + kID,
                                                           "PUT " + kToken, "GET " + kID}));
}

// Callers tell a service that answered "no" from one that did not answer by the kind alone.
TEST(AWSMetadataServiceTest, AnAnswerOtherThan200IsARefusal) {
  FakeMetadataServer fake;
  fake.script(kToken, FakeResponse(200, "t"));
  fake.script(kID, FakeResponse(404));
  AWSMetadataService service(fake.endpoint(), testing::environmentOf({}));
  auto id = service.GetInstanceID();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind, ErrorKind::kRefused);
}

TEST(AWSMetadataServiceTest, ASlowAnswerEndsAtTheTimeOut) {
  FakeMetadataServer fake;
  fake.script(kToken, FakeResponse(200, "t"));
  fake.script(kID, FakeResponse(200, "i-late").delayed(60s));
  // The token is answered at once, so the 100 ms run out on the GET for the ID, and the message
  // has to name that URL.
  AWSMetadataService service(fake.endpoint(100ms), testing::environmentOf({}));
  auto id = service.GetInstanceID();
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().message, HasSubstr("Get \"http://" + fake.baseAddress() + kID + "\": "));
  EXPECT_THAT(id.error().message, HasSubstr("time-out exceeded"));
}

}  // namespace
}  // namespace nimbrel

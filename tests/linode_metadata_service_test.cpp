#include "metadata/linode_metadata_service.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_metadata_server.h"
#include "support/metadata_client_harness.h"

namespace nimbrel {
namespace {

using testing::FakeResponse;
using testing::Scripts;

const std::string kToken = "/v1/token";
const std::string kInstance = "/v1/instance";
const std::string kNetwork = "/v1/network";

const std::string kInstanceDocument =
    "id: 123\nlabel: web-1\n  type:  g6-nanode-1  \nregion: us-east\nID: 999\n";
const std::string kNetworkDocument =
    "interfaces.0.purpose: public\nipv4.public: 192.0.2.7/32 198.51.100.9/32\n"
    "ipv6.slaac: 2600:3c00::1/128\n";

const std::string kPut = "PUT /v1/token Metadata-Token-Expiry-Seconds=3600";
std::string get(const std::string& path, const std::string& token) {
  return "GET " + path + " Metadata-Token=" + token;
}

Scripts documents(Scripts scripts) {
  return testing::withDefaults(std::move(scripts),
                               {{kToken, {FakeResponse(200, "tok")}},
                                {kInstance, {FakeResponse(200, kInstanceDocument)}},
                                {kNetwork, {FakeResponse(200, kNetworkDocument)}}});
}

struct Case {
  std::string name;
  Scripts scripts;
  std::vector<std::string> expectedResults;  // ID, type, region, address
  std::vector<std::string> expectedRequests;
};

TEST(LinodeMetadataServiceTest, AnswersEachScript) {
  const std::vector<std::string> parsed = {"123", "g6-nanode-1", "us-east", "192.0.2.7"};
  const std::vector<std::string> usual = {kPut, get(kInstance, "tok"), get(kInstance, "tok"),
                                          get(kInstance, "tok"), get(kNetwork, "tok")};
  const std::string refused = "token request failed: 403";
  const std::vector<Case> cases = {
      {"token trimmed, instance read three times, network once",
       documents({{kToken, {FakeResponse(200, " tok \n")}}}), parsed, usual},
      {"401 then 200: the second answer counts after one renewal",
       documents({{kInstance, {FakeResponse(401), FakeResponse(200, kInstanceDocument)}},
                  {kToken, {FakeResponse(200, "old"), FakeResponse(200, "tok")}}}),
       parsed,
       {kPut, get(kInstance, "old"), kPut, get(kInstance, "tok"), get(kInstance, "tok"),
        get(kInstance, "tok"), get(kNetwork, "tok")}},
      {"a refused 401 is not read: a body that never ends does not hold up the renewal",
       documents({{kInstance,
                   {FakeResponse(401).endless("x", std::chrono::milliseconds(50)),
                    FakeResponse(200, kInstanceDocument)}},
                  {kToken, {FakeResponse(200, "old"), FakeResponse(200, "tok")}}}),
       parsed,
       {kPut, get(kInstance, "old"), kPut, get(kInstance, "tok"), get(kInstance, "tok"),
        get(kInstance, "tok"), get(kNetwork, "tok")}},
      {"401 twice: no third try",
       documents({{kInstance,
                   {FakeResponse(401), FakeResponse(401), FakeResponse(200, kInstanceDocument)}}}),
       {"error: 获取实例信息失败: status: 401", "g6-nanode-1", "us-east", "192.0.2.7"},
       {kPut, get(kInstance, "tok"), kPut, get(kInstance, "tok"), get(kInstance, "tok"),
        get(kInstance, "tok"), get(kNetwork, "tok")}},
      {"renewal refused",
       documents(
           {{kInstance, {FakeResponse(401), FakeResponse(200, kInstanceDocument)}},
            {kToken, {FakeResponse(200, "tok"), FakeResponse(403), FakeResponse(200, "t2")}}}),
       {"error: 获取实例信息失败: 重新获取token失败: " + refused, "g6-nanode-1", "us-east",
        "192.0.2.7"},
       {kPut, get(kInstance, "tok"), kPut, kPut, get(kInstance, "t2"), get(kInstance, "t2"),
        get(kNetwork, "t2")}},
      {"token refused: every getter fails, nothing but PUTs sent",
       documents({{kToken, {FakeResponse(403)}}}),
       {"error: 获取实例信息失败: 获取token失败: " + refused,
        "error: 获取实例信息失败: 获取token失败: " + refused,
        "error: 获取实例信息失败: 获取token失败: " + refused,
        "error: 获取网络信息失败: 获取token失败: " + refused},
       {kPut, kPut, kPut, kPut}},
      {"empty token: sent empty, fetched again before every GET",
       documents({{kToken, {FakeResponse(200, " \n")}}}),
       parsed,
       {kPut, get(kInstance, ""), kPut, get(kInstance, ""), kPut, get(kInstance, ""), kPut,
        get(kNetwork, "")}},
      {"no matching lines; prefixes are case-sensitive",
       documents({{kInstance, {FakeResponse(200, "ID: 5\nlabel: x\n")}},
                  {kNetwork, {FakeResponse(200, "ipv6.slaac: ::1\n")}}}),
       {"error: 无法解析实例ID，原始数据: ID: 5\nlabel: x", "error: 无法解析实例类型",
        "error: 无法解析区域", "error: 无法获取公网IP"},
       usual},
      {"the document in the error keeps its line feeds, other controls escaped",
       documents(
           {{kInstance, {FakeResponse(200, std::string("ID: 5\r\nlabel: \x1b[31mx\0y\n", 23))}},
            {kNetwork, {FakeResponse(200, "ipv6.slaac: ::1\n")}}}),
       {"error: 无法解析实例ID，原始数据: ID: 5\\r\nlabel: \\x1b[31mx\\x00y",
        "error: 无法解析实例类型", "error: 无法解析区域", "error: 无法获取公网IP"},
       usual},
      {"empty values and an address that starts with a slash",
       documents({{kInstance, {FakeResponse(200, "id:\ntype:\nregion:   \n")}},
                  {kNetwork, {FakeResponse(200, "ipv4.public: /32\n")}}}),
       {"", "", "", "/32"},
       usual},
      {"the cut address keeps a blank before the slash",
       documents({{kNetwork, {FakeResponse(200, "ipv4.public: 192.0.2.7 /32")}}}),
       {"123", "g6-nanode-1", "us-east", "192.0.2.7 "},
       usual},
      {"404 on both documents",
       documents({{kInstance, {FakeResponse(404)}}, {kNetwork, {FakeResponse(404)}}}),
       {"error: 获取实例信息失败: status: 404", "error: 获取实例信息失败: status: 404",
        "error: 获取实例信息失败: status: 404", "error: 获取网络信息失败: status: 404"},
       usual},
      {"gzip documents",
       documents({{kInstance, {FakeResponse(200, kInstanceDocument).gzipped()}},
                  {kNetwork, {FakeResponse(200, kNetworkDocument).gzipped()}}}),
       parsed, usual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ClientRun run = testing::runClient<LinodeMetadataService>(c.scripts);
    EXPECT_EQ(run.results, c.expectedResults);
    EXPECT_EQ(testing::describeRequests(run.requests,
                                        {"Metadata-Token", "Metadata-Token-Expiry-Seconds"}),
              c.expectedRequests);
    for (const auto& request : run.requests) {
      EXPECT_FALSE(request.hasHeader("Accept"));
      EXPECT_EQ(request.body, "");
    }
  }
}

}  // namespace
}  // namespace nimbrel

#include "agent/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

namespace nimbrel {
namespace {

struct Parsed {
  ParsedCommandLine result;
  std::string errors;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "nimbrel");
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* err = open_memstream(&buffer, &size);
  Parsed parsed{parseOptions(args, err), {}};
  std::fclose(err);
  parsed.errors.assign(buffer, size);
  std::free(buffer);
  return parsed;
}

TEST(Usage, IsTheExactTextWithTheInvocationName) {
  EXPECT_EQ(
      usageText("/opt/bin/nimbrel"),
      "Nimbrel - 云实例监控客户端\n\n"
      "用法:\n"
      "  /opt/bin/nimbrel [选项]\n\n"
      "选项:\n"
      "  -aid string\n    \t账户ID\n"
      "  -help\n    \t显示帮助\n"
      "  -id string\n    \t实例ID\n"
      "  -ip string\n    \t公网IP\n"
      "  -provider string\n    \t云服务商 (aws/linode/digitalocean)\n"
      "  -region string\n    \t区域\n"
      "  -type string\n    \t实例类型\n"
      "  -uid string\n    \t用户ID\n"
      "  -url string\n    \tWebSocket服务器地址\n"
      "\n示例:\n"
      "  # AWS 实例\n"
      "  /opt/bin/nimbrel -url ws://server:8080/ws -uid user123 -aid acc456 -id i-123 "
      "-type t2.micro -region us-east-1 -provider aws\n"
      "\n  # Linode 实例\n"
      "  /opt/bin/nimbrel -url ws://server:8080/ws -uid user123 -aid acc456 -provider linode\n"
      "\n  # DigitalOcean 实例\n"
      "  /opt/bin/nimbrel -url ws://server:8080/ws -uid user123 -aid acc456 -type s-1vcpu-1gb "
      "-region sgp1 -provider digitalocean\n"
      "\n  # 自动检测云服务商\n"
      "  /opt/bin/nimbrel -url ws://server:8080/ws -uid user123 -aid acc456\n");
}

// The record as field name and value, with the fields a case leaves out at their defaults.
std::map<std::string, std::string> fieldsOf(const Options& o) {
  return {{"WSURL", o.WSURL},
          {"UserID", o.UserID},
          {"AccountID", o.AccountID},
          {"InstanceID", o.InstanceID},
          {"InstanceType", o.InstanceType},
          {"Region", o.Region},
          {"IPv4", o.IPv4},
          {"Provider", std::string(cloudProviderName(o.Provider))}};
}

TEST(ParseOptions, FillsTheRecord) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;  // the fields that differ from the defaults
  };
  const Case cases[] = {
      {{}, {}},
      {{"-url", "ws://h/ws", "-uid", "u", "-aid", "a", "-id", "i", "-type", "t", "-region", "r",
        "-ip", "1.2.3.4", "-provider", "aws"},
       {{"WSURL", "ws://h/ws"},
        {"UserID", "u"},
        {"AccountID", "a"},
        {"InstanceID", "i"},
        {"InstanceType", "t"},
        {"Region", "r"},
        {"IPv4", "1.2.3.4"},
        {"Provider", "aws"}}},
      // One or two dashes, values after an equals sign, the last occurrence wins.
      {{"--uid=x=y", "-aid=", "-id", "first", "-id=second"},
       {{"UserID", "x=y"}, {"InstanceID", "second"}}},
      // A text option takes the next argument whatever it looks like.
      {{"-url", "-uid", "x"}, {{"WSURL", "-uid"}}},
      // Parsing stops at the first non-option, at a lone dash, and after a lone "--".
      {{"-uid", "u", "stray", "-aid", "a"}, {{"UserID", "u"}}},
      {{"-uid", "u", "-", "-aid", "a"}, {{"UserID", "u"}}},
      {{"-uid", "u", "--", "-aid", "a"}, {{"UserID", "u"}}},
      {{"-help=false", "-uid", "u"}, {{"UserID", "u"}}},
      {{"-uid", " spaced "}, {{"UserID", " spaced "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed parsed = parse(c.args);
    ASSERT_FALSE(parsed.result.exitStatus) << parsed.errors;
    EXPECT_EQ(parsed.errors, "");
    std::map<std::string, std::string> expected = fieldsOf(Options{});
    for (const auto& [field, value] : c.expected) expected[field] = value;
    EXPECT_EQ(fieldsOf(parsed.result.options), expected);
  }
}

TEST(ParseOptions, EndsTheProcessOnHelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the line before the usage, "" for none
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--h=whatever"}, 0, ""},
      {{"-h", "-undefined"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-help", "false"}, 0, ""},  // the switch is on and parsing stops at "false"
      {{"-help=TRUE", "-uid", "u"}, 0, ""},
      {{"-help", "-undefined"}, 2, "flag provided but not defined: -undefined\n"},
      {{"-undefined=1"}, 2, "flag provided but not defined: -undefined\n"},
      {{"-Uid", "u"}, 2, "flag provided but not defined: -Uid\n"},
      {{"---uid"}, 2, "bad flag syntax: ---uid\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"-uid"}, 2, "flag needs an argument: -uid\n"},
      {{"-help=yes"}, 2, "invalid boolean value \"yes\" for -help: parse error\n"},
      {{"-help="}, 2, "invalid boolean value \"\" for -help: parse error\n"},
      {{"-help=\n"}, 2, "invalid boolean value \"\\n\" for -help: parse error\n"},
  };
  const std::string usage = usageText("nimbrel");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed parsed = parse(c.args);
    ASSERT_TRUE(parsed.result.exitStatus);
    EXPECT_EQ(*parsed.result.exitStatus, c.status);
    EXPECT_EQ(parsed.errors, c.message + usage);
  }
}

TEST(ParseCloudProvider, LowerCasesWithoutTrimming) {
  const std::pair<std::string, std::string> cases[] = {
      {"aws", "aws"},
      {"AWS", "aws"},
      {"DigitalOcean", "digitalocean"},
      {"LINODE", "linode"},
      {"L\xC4\xB0NODE", "linode"},  // U+0130 lower-cases to i
      {"gcp", "unknown"},
      {"", "unknown"},
      {" aws", "unknown"},
      {"aws ", "unknown"},
      {"aw\xC5", "unknown"},  // invalid UTF-8
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(cloudProviderName(parseCloudProvider(text)), expected);
    const Parsed parsed = parse({"-provider", text});
    EXPECT_EQ(cloudProviderName(parsed.result.options.Provider), expected);
  }
}

// Every report's request carries each option in its own field.
TEST(ReportRequestOf, CopiesEveryOptionButTheServerURL) {
  const Parsed parsed = parse({"-url", "ws://h/ws", "-uid", "u", "-aid", "a", "-id", "i", "-type",
                               "t", "-region", "r", "-ip", "1.2.3.4", "-provider", "linode"});
  const ReportRequest request = reportRequestOf(parsed.result.options);
  EXPECT_EQ(request.userID, "u");
  EXPECT_EQ(request.accountID, "a");
  EXPECT_EQ(request.instanceID, "i");
  EXPECT_EQ(request.instanceType, "t");
  EXPECT_EQ(request.region, "r");
  EXPECT_EQ(request.publicIPv4, "1.2.3.4");
  EXPECT_EQ(request.provider, CloudProvider::kLinode);
}

// Another program's own options, parsed by the same grammar beside the agent's (nimbrel-check).
TEST(ParseOptionsWith, TakesExtraOptionsInTheAgentsGrammar) {
  static constexpr ExtraOption kExtras[] = {{"json", true, "JSON"}, {"timeout", false, "seconds"}};
  const auto usageFor = [](std::string_view program) { return std::string(program) + " usage\n"; };
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> extras;
    std::string url;
    std::optional<int> status;
    std::string errors;
  };
  const Case cases[] = {
      {{"-json", "-url", "h:1", "--timeout=3"},
       {{"json", "true"}, {"timeout", "3"}},
       "h:1",
       {},
       ""},
      {{"-timeout", "-json"}, {{"timeout", "-json"}}, "", {}, ""},
      {{"-json", "-json=false"}, {}, "", {}, ""},
      {{"-json=maybe"},
       {},
       "",
       2,
       "invalid boolean value \"maybe\" for -json: parse error\nx usage\n"},
      {{"-timeout"}, {}, "", 2, "flag needs an argument: -timeout\nx usage\n"},
      {{"-send"}, {}, "", 2, "flag provided but not defined: -send\nx usage\n"},
      {{"-json", "-h"}, {}, "", 0, "x usage\n"},
      {{"-help", "-timeout", "1"}, {}, "", 0, "x usage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "x");
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&buffer, &size);
    const ParsedCommandLine parsed = parseOptionsWith(args, kExtras, usageFor, err);
    std::fclose(err);
    const std::string errors(buffer, size);
    std::free(buffer);
    EXPECT_EQ(parsed.exitStatus, c.status);
    EXPECT_EQ(errors, c.errors);
    if (!c.status) {
      EXPECT_EQ(parsed.extras, c.extras);
      EXPECT_EQ(parsed.options.WSURL, c.url);
    }
  }
  // The extras sit in the listing in name order among the agent's own.
  const std::string listing = optionListing(kExtras);
  EXPECT_LT(listing.find("  -id string\n"), listing.find("  -json\n    \tJSON\n"));
  EXPECT_LT(listing.find("  -json\n"), listing.find("  -provider string\n"));
  EXPECT_NE(listing.find("  -timeout string\n    \tseconds\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel

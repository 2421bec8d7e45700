#include "receiver/trust/web_accounts.h"

#include <gtest/gtest.h>

namespace nimbrel::receiver {
namespace {

TEST(WebAccounts, EachViewerNamedSeesTheirAccountsOthersEveryOne) {
  const auto parsed = parseWebAccounts(
      "# team A\nalice acc-1 acc-2\r\n\n  bob\tacc-3  \n# carol: every account\n", "f");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const WebAccounts& accounts = parsed.value();
  EXPECT_EQ(accounts.size(), 2U);
  ASSERT_NE(accounts.limitOf("alice"), nullptr);
  EXPECT_EQ(*accounts.limitOf("alice"), (WebAccounts::Accounts{"acc-1", "acc-2"}));
  EXPECT_EQ(*accounts.limitOf("bob"), (WebAccounts::Accounts{"acc-3"}));
  EXPECT_EQ(accounts.limitOf("carol"), nullptr);
  EXPECT_EQ(accounts.limitOf("Alice"), nullptr);
  EXPECT_TRUE(parseWebAccounts("# nobody limited yet\n", "f").ok());
}

TEST(WebAccounts, RefusesALineThatWouldWidenOrBlurAViewersAccounts) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      // Without accounts the viewer would see every one.
      {"alice acc-1\nbob\n", "accounts, line 2: a user without accounts"},
      {"alice acc-1\nalice acc-2\n", "accounts, line 2: the user is named before"},
      {"alice " + std::string(129, 'a') + "\n",
       "accounts, line 1: an account ID longer than a report's may be (128 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseWebAccounts(c.text, "accounts");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

}  // namespace
}  // namespace nimbrel::receiver

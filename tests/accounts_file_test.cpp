/*
 * Runs parseAccountsFile on in-memory text and checks the IDs it yields, in file order, or the
 * exact message it refuses with.
 */
#include "receiver/trust/accounts_file.h"

#include <gtest/gtest.h>

namespace nimbrel::receiver {
namespace {

TEST(AccountsFile, OneAccountALine) {
  // The acc456 line loses its outer blanks and carriage return, while "acc 9" keeps its inner
  // space and needs no final newline.
  const auto parsed =
      parseAccountsFile("# tenants\n acc456 \r\n\nacc789\n# gone: acc1\nacc 9", "f");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed.value(), (std::vector<std::string>{"acc456", "acc789", "acc 9"}));
}

TEST(AccountsFile, RefusesWhatWouldRefuseEveryReportOrNoneCouldSend) {
  // 129 bytes is one past the limit; "accounts" at the start of each message is the name passed as
  // second argument.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "accounts: no accounts"},
      {"# nobody yet\n\n", "accounts: no accounts"},
      {"acc1\n" + std::string(129, 'a') + "\n",
       "accounts, line 2: longer than an account ID may be (128 bytes)"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseAccountsFile(c.text, "accounts");
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

}  // namespace
}  // namespace nimbrel::receiver

#include "instance_token.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace lumivarde {
namespace {

TEST(InstanceToken, IsFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> token = makeInstanceToken();
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(std::regex_match(token.value(), std::regex("[0-9a-f]{32}"))) << token.value();
    seen.insert(token.value());
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace lumivarde

#include "paths.h"

#include <gtest/gtest.h>

namespace lumivarde {
namespace {

TEST(JoinPath, CleansLexically) {
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {joinPath({"/Users/x/", "Applications", "Google Chrome.app"}), "/Users/x/Applications/Google Chrome.app"},
      {joinPath({"/", "Applications"}), "/Applications"},
      {joinPath({"//a//", "./b", ".", "c/"}), "/a/b/c"},
      {joinPath({"/a/b", "..", "c"}), "/a/c"},
      {joinPath({"/", "..", "a"}), "/a"},
      {joinPath({"a", "..", ".."}), ".."},
      {joinPath({"a", "b/../.."}), "."},
      {cleanPath("/a/./b/../../c/"), "/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace lumivarde

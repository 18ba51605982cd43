#include "paths.h"

#include <gtest/gtest.h>

#include "bundle_layout.h"
#include "desk_address.h"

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

TEST(BundleLayout, DerivesTheDeskFromTheLauncherPath) {
  struct Case {
    std::string launcher;
    std::string resources;
  } cases[] = {
      {"/Applications/Lumivarde.app/Contents/MacOS/Lumivarde", "/Applications/Lumivarde.app/Contents/Resources"},
      {"/d/./X.app/Contents/MacOS//Lumivarde", "/d/X.app/Contents/Resources"},
      {"/d/x/../X.app/Contents/MacOS/Lumivarde", "/d/X.app/Contents/Resources"},
      {"/Lumivarde", "/Resources"},
  };
  for (const Case& c : cases) {
    const BundleLayout layout = bundleFromLauncher(c.launcher);
    EXPECT_EQ(layout.resources, c.resources) << c.launcher;
    EXPECT_EQ(layout.node, c.resources + "/runtime/x64/node");
    EXPECT_EQ(layout.app, c.resources + "/app");
    EXPECT_EQ(layout.server, c.resources + "/app/server.js");
  }
  EXPECT_EQ(deskURLFor(4387), "http://127.0.0.1:4387");
}

}  // namespace
}  // namespace lumivarde

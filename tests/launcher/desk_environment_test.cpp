#include "desk_environment.h"

#include <gtest/gtest.h>

#include "environment.h"

namespace lumivarde {
namespace {

using Env = std::vector<std::string>;

TEST(DeskEnvironment, AppendsTheFourKeysAndKeepsTheLastOfEach) {
  struct Case {
    const char* name;
    Env inherited;
    Env expected;
  } cases[] = {
      {"no PATH: an empty third element",
       {"HOME=/h"},
       {"HOME=/h", "PATH=/opt/homebrew/bin:/usr/local/bin::/usr/bin:/bin:/usr/sbin:/sbin",
        "LUMIVARDE_PORT=4387", "LUMIVARDE_DESKTOP_INSTANCE=tok", "LUMIVARDE_MAC_LAUNCHER=/L"}},
      {"inherited values replaced, order of last entries",
       {"LUMIVARDE_PORT=1", "A=1", "PATH=/usr/bin", "LUMIVARDE_MAC_LAUNCHER=x", "B=2", "A=3"},
       {"B=2", "A=3", "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "LUMIVARDE_PORT=4387", "LUMIVARDE_DESKTOP_INSTANCE=tok", "LUMIVARDE_MAC_LAUNCHER=/L"}},
      {"the last inherited PATH counts; keys compare case-sensitively",
       {"PATH=/first", "path=lower", "PATH=/second"},
       {"path=lower", "PATH=/opt/homebrew/bin:/usr/local/bin:/second:/usr/bin:/bin:/usr/sbin:/sbin",
        "LUMIVARDE_PORT=4387", "LUMIVARDE_DESKTOP_INSTANCE=tok", "LUMIVARDE_MAC_LAUNCHER=/L"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(deskEnvironment(c.inherited, 4387, "tok", "/L"), c.expected) << c.name;
}

TEST(DeskEnvironment, DedupKeepsEntriesWithoutValues) {
  EXPECT_EQ(dedupEnvironment({"A", "B=1", "A=2", "=x", "=y"}), (Env{"B=1", "A=2", "=y"}));
}

}  // namespace
}  // namespace lumivarde

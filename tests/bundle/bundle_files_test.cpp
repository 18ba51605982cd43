// The property lists of the bundle: the generated Info.plist and the
// entitlements the sign target applies.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "plist_reader.h"
#include "run_process.h"

namespace {

using testing_support::PlistValue;
using testing_support::readFile;
using testing_support::readPlist;

const std::string plutil = "/usr/bin/plutil";

// Reads `path` and fails the test unless it is a well-formed property list,
// also to plutil where the machine has it.
std::map<std::string, PlistValue> entriesOf(const std::string& path) {
  const auto plist = readPlist(readFile(path));
  EXPECT_EQ(plist.error, "") << path;
  if (testing_support::pathExists(plutil)) {
    testing_support::RunRequest lint;
    lint.args = {plutil, "-lint", path};
    const auto result = testing_support::runProgram(lint);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  }
  return plist.entries;
}

TEST(BundleFiles, InfoPlistDescribesTheApplicationAndItsVersion) {
  const std::string contents = std::string(LUMIVARDE_BUNDLE) + "/Contents";
  const std::map<std::string, PlistValue> want = {
      {"CFBundleDevelopmentRegion", std::string("en")},
      {"CFBundleDisplayName", std::string("Lumivarde")},
      {"CFBundleExecutable", std::string(LUMIVARDE_EXECUTABLE)},
      {"CFBundleIdentifier", std::string("com.lumivarde.desktop")},
      {"CFBundleInfoDictionaryVersion", std::string("6.0")},
      {"CFBundleName", std::string("Lumivarde")},
      {"CFBundlePackageType", std::string("APPL")},
      {"CFBundleShortVersionString", std::string(LUMIVARDE_VERSION)},
      {"CFBundleVersion", std::string(LUMIVARDE_VERSION)},
      {"LSMinimumSystemVersion", std::string("11.0")},
      {"NSHighResolutionCapable", true},
  };
  EXPECT_EQ(entriesOf(contents + "/Info.plist"), want);

  // The executable the plist names is the launcher, where the system looks.
  struct stat status {};
  ASSERT_EQ(stat((contents + "/MacOS/" + LUMIVARDE_EXECUTABLE).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR));
}

TEST(BundleFiles, EntitlementsGrantOnlyWhatEachProgramNeeds) {
  struct Case {
    std::string file;
    std::map<std::string, PlistValue> want;
  } cases[] = {
      {"launcher.entitlements", {{"com.apple.security.cs.disable-library-validation", true}}},
      {"node.entitlements", {{"com.apple.security.cs.allow-jit", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(entriesOf(std::string(LUMIVARDE_ENTITLEMENTS_DIR) + "/" + c.file), c.want);
  }
}

TEST(BundleFiles, ReaderRefusesWhatIsNoFlatPropertyList) {
  const std::string head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"<dict></dict>", "no <plist>"},
      {head + "<key>a</key><true/>\n", "unclosed <dict>"},
      {head + "<key>a</key></dict></plist>", "unexpected </dict> for a"},
      {head + "<key>a</key><string>x</string><key>a</key><false/></dict></plist>", "duplicate key a"},
      {head + "<string>x</string></dict></plist>", "expected a <key>, found <string>"},
      {head + "<key>a</key><string>@PROJECT_VERSION@</string></dict></plist>x", "text after </plist>"},
      {head + "<key>a</key><string>x &bogus; y</string></dict></plist>", "bad <string> for a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plist = readPlist(c.text);
    EXPECT_EQ(plist.error, c.error);
    EXPECT_TRUE(plist.entries.empty());
  }

  const auto fine = readPlist(head + "<!-- why --><key>a &amp; b</key>\n<string>x&lt;y</string>\n"
                                     "<key>c</key><false/></dict></plist>\n");
  EXPECT_EQ(fine.error, "");
  EXPECT_EQ(fine.entries, (std::map<std::string, PlistValue>{{"a & b", std::string("x<y")}, {"c", false}}));
}

}  // namespace

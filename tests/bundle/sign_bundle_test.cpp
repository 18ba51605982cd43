// Signing (cmake/SignBundle.cmake), run as the sign target and CPack run it,
// with a codesign that records its calls: what is signed, in which order,
// with which entitlements, and on which copy of the bundle. Only a Mac can
// tell whether the signatures are good; this is the choice of what to sign.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "macho_bytes.h"
#include "run_process.h"

namespace {

using namespace macho_bytes;
namespace fs = std::filesystem;

// Writes each argument followed by "|", one call a line; fails the call
// whose arguments contain $FAKE_CODESIGN_FAIL.
const char* const fakeCodesign = R"(#!/bin/sh
for arg in "$@"; do printf '%s|' "$arg"; done >>"$FAKE_CODESIGN_LOG"
echo >>"$FAKE_CODESIGN_LOG"
case "$*" in *"${FAKE_CODESIGN_FAIL:-no failure asked for}"*) exit 1 ;; esac
exit 0
)";

const std::string entitlements = LUMIVARDE_ENTITLEMENTS_DIR;

std::string call(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += arg + "|";
  return line;
}

// A bundle whose desk holds native code: a module, a universal tool, and
// files that are no Mach-O (a script, a Java class, an empty file) or only
// point at one.
void makeBundle(const std::string& app) {
  for (const char* folder : {"/Contents/MacOS", "/Contents/Resources/runtime/x64",
                             "/Contents/Resources/app/node_modules/addon/build/Release",
                             "/Contents/Resources/app/tools"})
    fs::create_directories(app + folder);
  testing_support::writeFile(app + "/Contents/Info.plist", "<plist/>\n");
  testing_support::writeFile(app + "/Contents/MacOS/Lumivarde", thin(x86_64, {}), 0755);
  testing_support::writeFile(app + "/Contents/Resources/runtime/x64/node",
                             thin(x86_64, {buildVersionFor(macos, version(11, 0))}), 0755);
  testing_support::writeFile(app + "/Contents/Resources/app/server.js", "// the desk\n");
  testing_support::writeFile(app + "/Contents/Resources/app/node_modules/addon/build/Release/addon.node",
                             thin(x86_64, {}));
  testing_support::writeFile(app + "/Contents/Resources/app/tools/helper",
                             universal({{arm64, thin(arm64, {})}, {x86_64, thin(x86_64, {})}}), 0755);
  testing_support::writeFile(app + "/Contents/Resources/app/Main.class", be32(0xcafebabe) + be32(0x34) + "...");
  testing_support::writeFile(app + "/Contents/Resources/app/empty", "");
  fs::create_symlink("node_modules/addon/build/Release/addon.node", app + "/Contents/Resources/app/addon-link");
}

// The calls that sign `app` as `identity` and verify it.
std::vector<std::string> signingCalls(const std::string& app, const std::string& identity,
                                      const std::string& timestamp) {
  // The verb first: codesign ignores --options given before --sign.
  const std::vector<std::string> sign = {"--sign", identity, "--force", "--options", "runtime", timestamp};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = sign;
    args.insert(args.end(), tail.begin(), tail.end());
    return call(args);
  };
  return {
      with({app + "/Contents/Resources/app/node_modules/addon/build/Release/addon.node"}),
      with({app + "/Contents/Resources/app/tools/helper"}),
      with({"--entitlements", entitlements + "/node.entitlements", app + "/Contents/Resources/runtime/x64/node"}),
      with({"--entitlements", entitlements + "/launcher.entitlements", app}),
      call({"--verify", "--strict", "--deep", "--verbose=2", app}),
  };
}

struct Signing {
  testing_support::TempDir dir;
  std::string codesign = dir.file("codesign");
  std::string log = dir.file("calls");

  Signing() { testing_support::writeFile(codesign, fakeCodesign, 0755); }

  testing_support::RunResult run(const std::vector<std::string>& cmakeArgs, const std::string& fail = "") {
    testing_support::RunRequest request;
    request.args = {LUMIVARDE_CMAKE, "-DCODESIGN=" + codesign};
    request.args.insert(request.args.end(), cmakeArgs.begin(), cmakeArgs.end());
    request.environment = testing_support::environmentWith(
        {"FAKE_CODESIGN_LOG=" + log, fail.empty() ? "FAKE_CODESIGN_FAIL" : "FAKE_CODESIGN_FAIL=" + fail});
    return testing_support::runProgram(request);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> made;
    if (!testing_support::pathExists(log)) return made;
    std::istringstream recorded(testing_support::readFile(log));
    for (std::string line; std::getline(recorded, line);) made.push_back(line);
    return made;
  }
};

// The sign target: a fresh copy in its own folder, the build's bundle left
// unsigned; the identity decides the timestamp.
TEST(SignBundle, SignsAFreshCopyInsideOut) {
  struct Case {
    const char* name;
    std::string identity;
    std::string timestamp;
  } cases[] = {
      {"ad hoc", "-", "--timestamp=none"},
      {"a Developer ID", "Developer ID Application: Lumivarde (TEAM123456)", "--timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signing signing;
    const std::string built = signing.dir.file("build/Lumivarde.app"), copies = signing.dir.file("signed");
    makeBundle(built);
    // What an earlier signing left in the copy is gone.
    fs::create_directories(copies + "/Lumivarde.app/Contents");
    testing_support::writeFile(copies + "/Lumivarde.app/Contents/stale", "");

    const auto result = signing.run({"-DBUNDLE=" + built, "-DCOPY_INTO=" + copies, "-DIDENTITY=" + c.identity,
                                     "-DENTITLEMENTS=" + entitlements, "-P", LUMIVARDE_SIGN_MODULE});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string copy = copies + "/Lumivarde.app";
    EXPECT_EQ(signing.calls(), signingCalls(copy, c.identity, c.timestamp));
    EXPECT_FALSE(testing_support::pathExists(copy + "/Contents/stale"));
    EXPECT_EQ(testing_support::readFile(copy + "/Contents/Resources/runtime/x64/node"),
              testing_support::readFile(built + "/Contents/Resources/runtime/x64/node"));
    EXPECT_NE(fs::status(copy + "/Contents/Resources/runtime/x64/node").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_TRUE(fs::is_symlink(copy + "/Contents/Resources/app/addon-link"));
  }
}

// A failed signature stops everything after it: the bundle is not sealed
// around a node that is not signed.
TEST(SignBundle, StopsAtTheFirstFailure) {
  Signing signing;
  const std::string app = signing.dir.file("Lumivarde.app");
  makeBundle(app);

  const auto result = signing.run({"-DBUNDLE=" + app, "-DIDENTITY=-", "-DENTITLEMENTS=" + entitlements, "-P",
                                   LUMIVARDE_SIGN_MODULE},
                                  "/runtime/x64/node");

  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.err.find("failed"), std::string::npos) << result.err;
  std::vector<std::string> upToNode = signingCalls(app, "-", "--timestamp=none");
  upToNode.resize(3);
  EXPECT_EQ(signing.calls(), upToNode);
}

// CPack's pre-build step signs the one bundle it staged, in place.
TEST(SignBundle, SignsTheOneStagedBundle) {
  Signing signing;
  testing_support::writeFile(signing.dir.file("staged.cmake"),
                             std::string("include(") + LUMIVARDE_SIGN_MODULE +
                                 ")\nlumivarde_sign_staged_bundle(${STAGING} - ${ENTITLEMENTS} ${CODESIGN})\n");
  const std::string staging = signing.dir.file("staging");
  auto signStaged = [&] {
    return signing.run({"-DSTAGING=" + staging, "-DENTITLEMENTS=" + entitlements, "-P",
                        signing.dir.file("staged.cmake")});
  };
  makeBundle(staging + "/Lumivarde.app");

  auto result = signStaged();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(signing.calls(), signingCalls(staging + "/Lumivarde.app", "-", "--timestamp=none"));

  fs::remove(signing.log);
  makeBundle(staging + "/Other.app");
  result = signStaged();
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.err.find("expected one application bundle"), std::string::npos) << result.err;
  EXPECT_EQ(signing.calls(), std::vector<std::string>{});
}

}  // namespace

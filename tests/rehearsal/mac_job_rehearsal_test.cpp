// The macOS job of ci.yml rehearsed on each kind of Mac of its matrix, and
// each of its checks shown to fail its own step.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rehearsal.h"

namespace {

using rehearsal::Mac;
using rehearsal::JobRun;

// Steps are looked up and compared by these names, so each must match its step in the workflow
// word for word; renaming a step there means changing it here too.
const std::string rosettaStep = "Make sure x86_64 code runs (Rosetta 2 on Apple silicon)";
const std::string testsStep = "Build and run the tests natively";
const std::string rosettaTestsStep = "Run the x86_64 slice's tests under Rosetta 2";
const std::string slicesStep = "Check both slices' architecture and minimum system";
const std::string lockStep = "Check the lock against the Node.js release's own checksums";
const std::string signStep = "Sign a copy ad hoc with the hardened runtime";
const std::string nodeSignatureStep = "Check node's own signature strictly, with the hardened runtime";
const std::string runStep = "Run the signed bundle in each architecture";
const std::string ndiStep = "Run the signed launcher's --ndi with a separately signed library";
const std::string imageStep = "Make the disk image and verify it mounted";

// A kind of Mac to rehearse: the matrix entry handed to the run, the processor, and whether
// Rosetta 2 is there before the job starts.
struct Runner {
  int matrix;
  const char* arch;
  bool rosetta;
  // Becomes part of the test's name, so it may hold nothing but letters, digits and underscores.
  const char* name;
};
const Runner intel{0, "x86_64", false, "Intel"};
const Runner appleSilicon{1, "arm64", false, "AppleSiliconWithoutRosetta"};
const Runner appleSilicon26{2, "arm64", true, "AppleSiliconMacOS26"};

// GoogleTest prints a parameter with this operator; without it, a failure would show the struct as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Runner& runner) { return out << runner.name; }

// Returns the text after "key=" on the first line that starts with it. The "=" is part of the
// match, so asking for "version" can't pick up a longer key that begins the same way. An
// unreadable file or an absent key gives an empty string, not an error.
std::string lockValue(const std::string& key) {
  std::ifstream lock(std::string(LUMIVARDE_SOURCE_DIR) + "/cmake/node-release.lock");
  for (std::string line; std::getline(lock, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// The Node.js release's SHASUMS256.txt as nodejs.org serves it, with the
// lines given.
void serveChecksums(Mac& mac, const std::vector<std::string>& lines) {
  // The path carries the lock's own version, so the list is found where the release of that
  // version would keep it.
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  testing_support::writeFile(mac.path("dist/v" + lockValue("version") + "/SHASUMS256.txt"), text);
  mac.serveNodeDist("dist");
}

// Hash, two spaces, file name, as sha256sum writes them. The two darwin hashes come from the lock
// itself, so lock and release agree until a check alters a line; the arm64 line must stay first,
// because LockHashNotInTheRelease edits lines[0].
std::vector<std::string> officialChecksums() {
  const std::string version = lockValue("version");
  return {lockValue("darwin_arm64_sha256") + "  node-v" + version + "-darwin-arm64.tar.gz",
          lockValue("darwin_x64_sha256") + "  node-v" + version + "-darwin-x64.tar.gz",
          std::string(64, '0') + "  node-v" + version + "-linux-x64.tar.xz"};
}

// One program start. args leaves out the program's own name, so args[0] is its first real
// argument.
struct Ran {
  std::string image;
  std::string arch;
  std::vector<std::string> args;
};

// What the rehearsal's processor ran: which Mach-O file, as which slice.
std::vector<Ran> ranOn(const Mac& mac) {
  std::vector<Ran> ran;
  // The file holds one JSON object per line. Its order is kept, and the NDI check below depends on
  // that.
  std::istringstream lines(testing_support::readFile(mac.path("ran")));
  for (std::string line; std::getline(lines, line);) {
    const auto entry = nlohmann::json::parse(line);
    ran.push_back({entry["image"], entry["arch"], entry["args"].get<std::vector<std::string>>()});
  }
  return ran;
}


// Gathers the architectures in which a program was started with the given first argument. Being a
// set, it hides repeated runs, and it is empty if the program never ran that way. Paths are
// matched by their end, so the rehearsal's own directory doesn't matter.
std::set<std::string> archsThatRan(const std::vector<Ran>& ran, const std::string& imageTail,
                                   const std::string& firstArg) {
  std::set<std::string> archs;
  for (const Ran& r : ran)
    if (r.image.ends_with(imageTail) && !r.args.empty() && r.args[0] == firstArg) archs.insert(r.arch);
  return archs;
}

class MacJob : public testing::TestWithParam<Runner> {};

// Runs the whole job on one kind of Mac, then checks from the recorded calls and program starts
// that the steps did their work, since a successful conclusion alone would not show which slices
// ran.
TEST_P(MacJob, PassesEveryStepOnItsMac) {
  const Runner& runner = GetParam();
  Mac mac(runner.arch, runner.rosetta);
  serveChecksums(mac, officialChecksums());
  const JobRun run = mac.run("ci.yml", "macos", "refs/heads/main", runner.matrix);
  ASSERT_EQ(run.conclusion, "success") << run.log;
  // Both Apple silicon runners take this path; they differ in whether Rosetta 2 must be installed.
  // The install is expected once on the one without it and not at all on the other two Macs.
  const bool arm = std::string(runner.arch) == "arm64";

  // Rosetta 2 installed only where it was missing.
  EXPECT_EQ(run.callsOf("sudo", {"softwareupdate", "--install-rosetta", "--agree-to-license"}).size(),
            arm && !runner.rosetta ? 1u : 0u);
  EXPECT_EQ(run.step(rosettaTestsStep).outcome, arm ? "success" : "skipped");

  const auto ran = ranOn(mac);
  if (arm) {
    // Through arch -x86_64, every test program and the node a translated
    // shell starts run their x86_64 slice.
    EXPECT_EQ(archsThatRan(ran, "build/Lumivarde.app/Contents/Resources/runtime/x64/node", "-p"),
              std::set<std::string>{"x86_64"});
    std::set<std::string> testArchs;
    for (const Ran& r : ran)
      if (r.image.find("/build/tests/") != std::string::npos) testArchs.insert(r.arch);
    // Both are needed: arm64 from the native tests and x86_64 from the run under Rosetta 2. A
    // missing x86_64 would mean that the second run had used the native slice again.
    EXPECT_EQ(testArchs, (std::set<std::string>{"arm64", "x86_64"}));
    // The x86_64 NDI library made the arm64 launcher re-run as x86_64.
    std::vector<std::string> ndiRuns;
    for (const Ran& r : ran)
      if (r.args.size() > 1 && r.args[0] == "--ndi" && r.args[1].ends_with("x86_64.dylib"))
        ndiRuns.push_back(r.arch);
    // A vector, not a set, so order and count matter: one arm64 start, then one x86_64 start, and
    // no further re-run.
    EXPECT_EQ(ndiRuns, (std::vector<std::string>{"arm64", "x86_64"}));
  }
  // The signed bundle runs in each architecture the Mac has.
  const std::set<std::string> archs = arm ? std::set<std::string>{"x86_64", "arm64"} : std::set<std::string>{"x86_64"};
  EXPECT_EQ(archsThatRan(ran, "build/signed/Lumivarde.app/Contents/MacOS/Lumivarde", "--verify"), archs);
  // The path says x64, but this node holds both slices, so on Apple silicon it has to run as arm64
  // too.
  EXPECT_EQ(archsThatRan(ran, "build/signed/Lumivarde.app/Contents/Resources/runtime/x64/node", "-e"), archs);

  // node's slices are named with codesign's own option.
  for (const char* slice : {"x86_64", "arm64"})
    EXPECT_EQ(run.callsOf("codesign", {"--verify", "--strict", "--verbose=2", "--architecture", slice}).size(), 1u);
  // The image was attached and detached again.
  EXPECT_EQ(run.callsOf("hdiutil", {"attach"}).size(), 1u);
  EXPECT_EQ(run.callsOf("hdiutil", {"detach"}).size(), 1u);
  // The call to detach might have been made without effect; an empty list of mounts shows that it
  // worked.
  EXPECT_TRUE(mac.state()["mounts"].empty());
}

INSTANTIATE_TEST_SUITE_P(Matrix, MacJob, testing::Values(intel, appleSilicon, appleSilicon26),
                         [](const auto& info) { return std::string(info.param.name); });

// Each check of the job, shown to fail its own step on an Apple silicon Mac.
struct Check {
  const char* name;
  // Breaks one thing on the Mac. It runs after the official checksums are served and before the
  // job, so it can replace them.
  std::function<void(Mac&)> setUp;
  std::string step;
  // The start of the expected error text. It is matched as a substring, so it can stop before a
  // part that varies, as "could not detach " does.
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const Check& check) { return out << check.name; }

class MacJobCheck : public testing::TestWithParam<Check> {};

// Starts from a Mac on which the job would pass, breaks one thing, and expects exactly the named
// step to fail with its own message.
TEST_P(MacJobCheck, FailsItsStep) {
  const Check& check = GetParam();
  Mac mac("arm64", true);
  serveChecksums(mac, officialChecksums());
  check.setUp(mac);
  const JobRun run = mac.run("ci.yml", "macos", "refs/heads/main", appleSilicon26.matrix);
  EXPECT_EQ(run.conclusion, "failure") << run.log;
  // Comparing the whole list also catches a second step that fails or a fault that shows in an
  // earlier step than the one meant to find it.
  EXPECT_EQ(run.failedSteps(), std::vector<std::string>{check.step}) << run.log;
  const std::string& output = run.step(check.step).output;
  // "::error::" is the GitHub Actions command that reports an error, so the message must have been
  // raised by the step's check and not merely printed by a tool.
  EXPECT_NE(output.find("::error::" + check.message), std::string::npos) << output;
  // Nothing after it ran.
  bool after = false;
  for (const auto& step : run.steps) {
    if (after) {
      EXPECT_EQ(step.outcome, "skipped") << step.name;
    }
    // Set after the comparison, so the failing step itself is not expected to be skipped, just
    // those that follow it.
    after = after || step.name == check.step;
  }
  EXPECT_TRUE(mac.state()["mounts"].empty()) << "an image left attached: " << mac.state().dump();
}

// Has to match the text in cmake/SignBundle.cmake exactly, since it is what the edit below looks
// for. The ${...} parts are CMake's variables and stay as they are in the raw string.
const std::string signNode = R"(_lumivarde_run(${sign} --entitlements "${entitlements}/node.entitlements" "${node}"))";

INSTANTIATE_TEST_SUITE_P(
    Checks, MacJobCheck,
    testing::Values(
        Check{"RosettaThatWillNotInstall",
              [](Mac& mac) {
                // The test builds its Mac with Rosetta 2 present; taking it away makes the job try
                // the installation that the next line causes to fail.
                mac.config["machine"]["rosetta"] = false;
                mac.fail("softwareupdate", "install-rosetta", "download");
              },
              rosettaStep, "could not install Rosetta 2"},
        Check{"LauncherWithOneSlice", [](Mac& mac) { mac.product.launcherArchs = {"arm64"}; }, slicesStep,
              "the launcher holds arm64, not x86_64 arm64"},
        Check{"NodeForANewerMacOS",
              [](Mac& mac) { mac.product.nodeMinos = {{"x86_64", "13.5"}, {"arm64", "14.0"}}; }, slicesStep,
              "a slice of the bundled node needs a macOS newer than 13.5"},
        Check{"NodeLinkingHomebrew",
              [](Mac& mac) { mac.product.nodeLibraries = {"/opt/homebrew/opt/libuv/lib/libuv.1.dylib"}; },
              slicesStep, "the bundled node's x86_64 code links libraries from outside the system"},
        Check{"LockHashNotInTheRelease",
              [](Mac& mac) {
                auto lines = officialChecksums();
                // Swaps the 64 hexadecimal digits of the SHA-256 and keeps the rest of the line,
                // so the file name is still found but its hash no longer equals the lock's.
                lines[0] = std::string(64, 'f') + lines[0].substr(64);
                serveChecksums(mac, lines);
              },
              lockStep, "the darwin-arm64 SHA-256 of cmake/node-release.lock is not the one"},
        Check{"NodeWithoutHardenedRuntime",
              [](Mac& mac) {
                // Options before --sign, which codesign ignores: node alone
                // is signed without the hardened runtime.
                mac.editRepository("cmake/SignBundle.cmake", signNode,
                                   R"(_lumivarde_run("${codesign}" --force --options runtime ${timestamp} )"
                                   R"(--sign "${identity}" --entitlements "${entitlements}/node.entitlements" "${node}"))");
              },
              nodeSignatureStep, "node's x86_64 code is signed without the hardened runtime"},
        Check{"NodeLettingDyldVariablesIn",
              [](Mac& mac) {
                // Replaces the opening tag with itself and a new entry, so the entitlement joins
                // the existing ones and the file stays well formed.
                mac.editRepository("macos/entitlements/node.entitlements", "<dict>",
                                   "<dict>\n  <key>com.apple.security.cs.allow-dyld-environment-variables</key>\n"
                                   "  <true/>");
              },
              nodeSignatureStep, "node's x86_64 signature has allow-dyld-environment-variables"},
        Check{"NdiRunWithoutReady", [](Mac& mac) { mac.config["launcher"]["ndi"] = "silent"; }, ndiStep,
              "the signed launcher's --ndi with the universal library did not print READY first"},
        Check{"ImageThatWillNotDetach", [](Mac& mac) { mac.fail("hdiutil", "detach", "busy", 1); }, imageStep,
              "could not detach "},
        Check{"CMakeWithoutTestLauncher", [](Mac& mac) { mac.config["cmake_version"] = "3.28.3"; },
              rosettaTestsStep, "ctest would not run the tests through"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

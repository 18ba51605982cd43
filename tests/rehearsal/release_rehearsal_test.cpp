// The release workflow rehearsed from a tag on the rehearsal's Mac: the whole
// release, the keychain search list it leaves behind, and each way it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "rehearsal.h"

namespace {

using rehearsal::Call;
using rehearsal::Mac;
using rehearsal::JobRun;

const std::string secretsStep = "Require every signing and notarization secret";
const std::string versionStep = "Require the tag to name the project's version";
const std::string keychainStep = "Import the Developer ID certificate into a temporary keychain";
const std::string buildStep = "Build the universal bundle";
const std::string packStep = "Pack the bundle, signed with a timestamp, into the disk image";
const std::string signImageStep = "Sign the disk image";
const std::string notarizeStep = "Notarize the disk image";
const std::string stapleStep = "Staple the ticket and check the image and the app as Gatekeeper does";
const std::string uploadStep = "Upload the disk image as the release's file";
const std::string cleanupStep = "Remove the temporary keychain and the key files";

const std::string developerId = "Developer ID Application: Lumivarde Test (TEAM123456)";
const std::string password = "correct horse battery";
const std::string image = "build/package/Lumivarde-1.6.0-macos-universal.dmg";

struct Release {
  Mac mac;
  std::vector<std::string> secrets;
  std::string ref = "refs/tags/v1.6.0";

  Release() : mac("arm64") {
    secrets = {"DEVELOPER_ID_P12_BASE64=" +
                   mac.identity(password, developerId, "TEAM123456", "Developer ID Certification Authority"),
               "DEVELOPER_ID_P12_PASSWORD=" + password, std::string("NOTARY_API_KEY=") + rehearsal::notaryKey,
               std::string("NOTARY_API_KEY_ID=") + rehearsal::notaryKeyId,
               std::string("NOTARY_API_ISSUER=") + rehearsal::notaryIssuer};
  }
  void setSecret(const std::string& name, const std::string& value) {
    for (std::string& secret : secrets)
      if (secret.rfind(name + "=", 0) == 0) secret = name + "=" + value;
  }
  JobRun run() { return mac.run("release.yml", "release", ref, 0, secrets); }
};

bool contains(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// The argument after `option`; empty when the option or its value is missing.
std::string valueAfter(const std::vector<std::string>& args, const std::string& option) {
  const auto at = std::find(args.begin(), args.end(), option);
  return at != args.end() && at + 1 != args.end() ? *(at + 1) : std::string();
}


// What every way of ending leaves: no key file, the temporary keychain
// deleted and gone from the search list, the earlier keychains listed as
// they were.
void expectNothingLeft(Mac& mac, const JobRun& run, const std::vector<std::string>& earlier) {
  const auto& temp = run.steps.back().runnerTemp;
  for (const std::string& file : temp) {
    EXPECT_FALSE(file.ends_with(".p12")) << file;
    EXPECT_FALSE(file.ends_with(".p8")) << file;
    EXPECT_FALSE(file.ends_with(".keychain-db")) << file;
  }
  const auto state = mac.state();
  std::vector<std::string> listed;
  if (state.contains("search_list"))
    for (const auto& path : state["search_list"]) listed.push_back(path);
  else
    listed = earlier;
  EXPECT_EQ(listed, earlier);
  EXPECT_FALSE(state.contains("mounts") && !state["mounts"].empty()) << state.dump();
}

std::vector<std::string> earlierKeychains(const Mac& mac) {
  std::vector<std::string> paths;
  for (const auto& path : mac.config["search_list"]) paths.push_back(path);
  return paths;
}

TEST(ReleaseRehearsal, ReleasesTheSignedNotarizedImageFromATag) {
  Release release;
  const JobRun run = release.run();
  ASSERT_EQ(run.conclusion, "success") << run.log;

  // The keychain: created, unlocked with the same password, the p12
  // imported for codesign, the key's partition list set, first in the list.
  const std::string keychain = run.step(keychainStep).outputs.value("keychain", "");
  ASSERT_FALSE(keychain.empty()) << run.log;
  const auto created = run.callsOf("security", {"create-keychain", "-p"});
  ASSERT_EQ(created.size(), 1u);
  const std::string keychainPassword = created[0].args.at(2);
  EXPECT_EQ(created[0].args.at(3), keychain);
  const std::vector<std::vector<std::string>> keychainCalls = {
      {"create-keychain", "-p", keychainPassword, keychain},
      {"set-keychain-settings", "-lut", "21600", keychain},
      {"unlock-keychain", "-p", keychainPassword, keychain},
      {"import", keychain.substr(0, keychain.rfind('/')) + "/developer-id.p12", "-k", keychain, "-P", password, "-T",
       "/usr/bin/codesign"},
      {"set-key-partition-list", "-S", "apple-tool:,apple:", "-s", "-k", keychainPassword, keychain},
      {"list-keychains", "-d", "user"},
      {"list-keychains", "-d", "user", "-s", keychain, release.mac.path("home/Library/Keychains/login.keychain-db")},
      {"find-identity", "-v", "-p", "codesigning", keychain},
  };
  std::vector<std::vector<std::string>> made;
  for (const Call& call : run.callsOf("security")) made.push_back(call.args);
  ASSERT_GE(made.size(), keychainCalls.size());
  EXPECT_EQ(std::vector(made.begin(), made.begin() + static_cast<long>(keychainCalls.size())), keychainCalls);

  // The identity found, by its SHA-1.
  const std::string identity = run.step(keychainStep).outputs.value("identity", "");
  EXPECT_TRUE(std::regex_match(identity, std::regex("[0-9A-F]{40}"))) << identity;
  EXPECT_NE(run.step(keychainStep).output.find("signing as " + developerId), std::string::npos);

  // Every Mach-O in the bundle signed inside out, with the Developer ID, a
  // secure timestamp, the hardened runtime and its entitlements; then the
  // image.
  std::vector<std::string> signedPaths;
  for (const Call& call : run.callsOf("codesign", {"--sign", identity})) {
    const auto& args = call.args;
    EXPECT_TRUE(contains(args, "--timestamp")) << call.text();
    signedPaths.push_back(args.back());
    if (args.back().ends_with(".dmg")) continue;
    EXPECT_TRUE(contains(args, "--force")) << call.text();
    EXPECT_EQ(valueAfter(args, "--options"), "runtime") << call.text();
  }
  ASSERT_EQ(signedPaths.size(), 4u) << run.log;
  EXPECT_TRUE(signedPaths[0].ends_with("Lumivarde.app/Contents/Resources/app/node_modules/addon/build/Release/addon.node"));
  EXPECT_TRUE(signedPaths[1].ends_with("Lumivarde.app/Contents/Resources/runtime/x64/node"));
  EXPECT_TRUE(signedPaths[2].ends_with("/Lumivarde.app"));
  EXPECT_EQ(signedPaths[3], image);
  const auto nodeSigning = run.callsOf("codesign", {"--sign", identity})[1].args;
  EXPECT_TRUE(valueAfter(nodeSigning, "--entitlements").ends_with("macos/entitlements/node.entitlements"));
  const auto bundleSigning = run.callsOf("codesign", {"--sign", identity})[2].args;
  EXPECT_TRUE(valueAfter(bundleSigning, "--entitlements").ends_with("macos/entitlements/launcher.entitlements"));

  // Notarized with the API key, waiting for the verdict.
  const auto submitted = run.callsOf("xcrun", {"notarytool", "submit", image});
  ASSERT_EQ(submitted.size(), 1u);
  const auto& submit = submitted[0].args;
  EXPECT_TRUE(contains(submit, "--wait"));
  EXPECT_EQ(valueAfter(submit, "--key-id"), rehearsal::notaryKeyId);
  EXPECT_EQ(valueAfter(submit, "--issuer"), rehearsal::notaryIssuer);
  EXPECT_TRUE(valueAfter(submit, "--key").ends_with("/notary-key.p8"));

  // Stapled and validated; Gatekeeper on the image and on the app inside.
  EXPECT_EQ(run.callsOf("xcrun", {"stapler", "staple", image}).size(), 1u);
  EXPECT_EQ(run.callsOf("xcrun", {"stapler", "validate", image}).size(), 1u);
  EXPECT_EQ(run.callsOf("spctl", {"--assess", "--type", "open", "--context", "context:primary-signature",
                                  "--verbose=2", image})
                .size(),
            1u);
  const auto appAssessment = run.callsOf("spctl", {"--assess", "--type", "execute", "--verbose=2"});
  ASSERT_EQ(appAssessment.size(), 1u);
  EXPECT_TRUE(appAssessment[0].args.back().ends_with("/lumivarde-image/Lumivarde.app"));

  // The upload last, after every check, and only the image.
  const int upload = run.indexOf("gh", {"release", "create"});
  ASSERT_GE(upload, 0);
  EXPECT_EQ(run.calls[static_cast<std::size_t>(upload)].args,
            (std::vector<std::string>{"release", "create", "v1.6.0", image, "--verify-tag", "--title",
                                      "Lumivarde 1.6.0"}));
  for (const auto& check : {run.indexOf("spctl"), run.indexOf("xcrun", {"stapler", "validate"}),
                            run.indexOf("xcrun", {"notarytool", "submit"})})
    EXPECT_LT(check, upload);
  EXPECT_EQ(run.indexOf("security", {"delete-keychain", keychain}), upload + 1);
  const auto releases = release.mac.state()["releases"];
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases["v1.6.0"]["assets"].size(), 1u);
  EXPECT_EQ(releases["v1.6.0"]["assets"][0]["name"], "Lumivarde-1.6.0-macos-universal.dmg");

  expectNothingLeft(release.mac, run, earlierKeychains(release.mac));
}

// The search list the release signs with: the temporary keychain first, the
// earlier ones after it as they were, however many, whatever their paths.
class SearchList : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SearchList, PutsTheTemporaryKeychainFirstAndRestoresTheRest) {
  Release release;
  release.mac.config["search_list"] = nlohmann::json::array();
  std::vector<std::string> earlier;
  for (const std::string& relative : GetParam()) {
    earlier.push_back(release.mac.path(relative));
    release.mac.addKeychain(earlier.back());
  }
  const JobRun run = release.run();
  ASSERT_EQ(run.conclusion, "success") << run.log;
  const std::string keychain = run.step(keychainStep).outputs.value("keychain", "");
  std::vector<std::string> expected = {"list-keychains", "-d", "user", "-s", keychain};
  expected.insert(expected.end(), earlier.begin(), earlier.end());
  const auto set = run.callsOf("security", {"list-keychains", "-d", "user", "-s"});
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args, expected);
  expectNothingLeft(release.mac, run, earlier);
}

INSTANTIATE_TEST_SUITE_P(
    EarlierKeychains, SearchList,
    testing::Values(std::vector<std::string>{},
                    std::vector<std::string>{"home/Library/Keychains/login.keychain-db"},
                    std::vector<std::string>{"home/Library/Keychains/login.keychain-db",
                                             "home/Library/Keychains/Team Share.keychain-db",
                                             "Library/Keychains/System.keychain"}),
    [](const auto& info) { return std::to_string(info.param.size()) + "Earlier"; });

// The pauses that the job's sleep was asked for, in seconds.
std::vector<std::string> sleeps(const JobRun& run) {
  std::vector<std::string> pauses;
  for (const Call& call : run.callsOf("sleep")) pauses.push_back(call.args.at(0));
  return pauses;
}

// hdiutil's "Resource busy" is retried, with longer pauses each time.
TEST(ReleaseRehearsal, RetriesHdiutilWhileResourceBusy) {
  Release release;
  release.mac.fail("hdiutil", "create", "busy", 2);
  const JobRun run = release.run();
  ASSERT_EQ(run.conclusion, "success") << run.log;
  EXPECT_EQ(run.callsOf("hdiutil", {"create"}).size(), 3u);
  EXPECT_EQ(run.callsOf("cpack").size(), 3u);
  EXPECT_EQ(sleeps(run), (std::vector<std::string>{"10", "20"}));
}

// Run by hand, with no job files, a step prints the lines that export what
// it hands on, quoted so that the shell gives each value back as it was.
TEST(StepByHand, PrintsWhatItHandsOnAsLinesToExport) {
  const std::string steps = std::string(LUMIVARDE_SOURCE_DIR) + "/scripts/mac-steps";
  testing_support::RunRequest request;
  request.environment = testing_support::environmentWith({"GITHUB_ENV", "GITHUB_OUTPUT"});
  request.args = {"/bin/sh", steps + "/release-version.sh", "v1.6.0"};
  const auto version = testing_support::runProgram(request);
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, "export VERSION='1.6.0'\n");

  const std::string value = "/Volumes/it's \"a\" $HOME \\ path";
  request.args = {"/bin/sh", "-c", ". \"$0\"; hand_on KEYCHAIN \"$1\"; give_output identity \"$1\"",
                  steps + "/common.sh", value};
  const auto printed = testing_support::runProgram(request);
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  request.args = {"/bin/sh", "-c", "eval \"$0\"; printf '%s|%s' \"$KEYCHAIN\" \"$IDENTITY\"", printed.out};
  EXPECT_EQ(testing_support::runProgram(request).out, value + "|" + value) << printed.out;
}

// Each way a release fails: the step's own message, nothing uploaded, and
// nothing of the keychain or the keys left.
struct Failure {
  const char* name;
  std::function<void(Release&)> setUp;
  std::string step;
  std::string message;
  std::function<void(const Release&, const JobRun&)> check;
};

std::ostream& operator<<(std::ostream& out, const Failure& failure) { return out << failure.name; }

class ReleaseFailure : public testing::TestWithParam<Failure> {};

TEST_P(ReleaseFailure, EndsInItsStepWithItsMessageAndLeavesNothing) {
  const Failure& failure = GetParam();
  Release release;
  if (failure.setUp) failure.setUp(release);
  const JobRun run = release.run();
  EXPECT_EQ(run.conclusion, "failure") << run.log;
  EXPECT_EQ(run.failedSteps(), std::vector<std::string>{failure.step}) << run.log;
  const std::string& output = run.step(failure.step).output;
  EXPECT_NE(output.find("::error::" + failure.message), std::string::npos) << output;
  if (failure.step != uploadStep) {
    EXPECT_EQ(run.step(uploadStep).outcome, "skipped");
    EXPECT_TRUE(run.callsOf("gh").empty());
  }
  EXPECT_FALSE(release.mac.state().contains("releases"));
  EXPECT_EQ(run.step(cleanupStep).outcome, "success") << run.log;
  expectNothingLeft(release.mac, run, earlierKeychains(release.mac));
  if (failure.check) failure.check(release, run);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReleaseFailure,
    testing::Values(
        Failure{"MissingSecret", [](Release& r) { r.setSecret("NOTARY_API_ISSUER", ""); }, secretsStep,
                "missing secret: NOTARY_API_ISSUER",
                [](const Release&, const JobRun& run) {
                  // Named before anything is made.
                  EXPECT_TRUE(run.callsOf("security").empty());
                  EXPECT_TRUE(run.step(secretsStep).runnerTemp.empty());
                }},
        Failure{"TagOfAnotherVersion", [](Release& r) { r.ref = "refs/tags/v1.6.1"; }, versionStep,
                "tag v1.6.1 does not name version 1.6.0 of CMakeLists.txt", nullptr},
        Failure{"WrongP12Password", [](Release& r) { r.setSecret("DEVELOPER_ID_P12_PASSWORD", "wrong"); },
                keychainStep, "DEVELOPER_ID_P12_BASE64 does not import with DEVELOPER_ID_P12_PASSWORD",
                [](const Release&, const JobRun& run) {
                  // Nothing of the certificate outlives its step.
                  for (const std::string& file : run.step(keychainStep).runnerTemp)
                    EXPECT_FALSE(file.ends_with(".p12")) << file;
                  EXPECT_TRUE(run.callsOf("codesign").empty());
                }},
        Failure{"NoDeveloperIdIdentity",
                [](Release& r) {
                  r.setSecret("DEVELOPER_ID_P12_BASE64",
                              r.mac.identity(password, "Apple Development: dev@lumivarde.test (TEAM123456)",
                                             "TEAM123456", "Apple Worldwide Developer Relations Certification Authority"));
                },
                keychainStep,
                "DEVELOPER_ID_P12_BASE64 holds no valid Developer ID Application identity", nullptr},
        Failure{"NotarizationInvalid", [](Release& r) { r.mac.fail("notarytool", "verdict", "Invalid"); },
                notarizeStep, "notarization of " + image + " ended with status 'Invalid'",
                [](const Release&, const JobRun& run) {
                  // Its log fetched and printed.
                  ASSERT_EQ(run.callsOf("xcrun", {"notarytool", "log"}).size(), 1u);
                  EXPECT_NE(run.step(notarizeStep).output.find("\"statusSummary\": \"Archive contains critical"),
                            std::string::npos);
                }},
        Failure{"NotarizationRejected", [](Release& r) { r.mac.fail("notarytool", "verdict", "Rejected"); },
                notarizeStep, "notarization of " + image + " ended with status 'Rejected'",
                [](const Release&, const JobRun& run) {
                  EXPECT_EQ(run.callsOf("xcrun", {"notarytool", "log"}).size(), 1u);
                  EXPECT_NE(run.step(notarizeStep).output.find("\"status\": \"Rejected\""), std::string::npos);
                }},
        Failure{"NotaryLogUnavailable",
                [](Release& r) {
                  r.mac.fail("notarytool", "verdict", "Invalid");
                  r.mac.fail("notarytool", "log", "offline");
                },
                notarizeStep, "notarization of " + image + " ended with status 'Invalid'",
                [](const Release&, const JobRun& run) {
                  EXPECT_NE(run.step(notarizeStep).output.find("(notarytool could not fetch the log)"),
                            std::string::npos);
                }},
        Failure{"NotarytoolFails", [](Release& r) { r.mac.fail("notarytool", "submit", "offline"); },
                notarizeStep, "notarization of " + image + " ended with status 'none' (notarytool exit 1)",
                [](const Release&, const JobRun& run) {
                  EXPECT_TRUE(run.callsOf("xcrun", {"notarytool", "log"}).empty());
                }},
        Failure{"StaplerFails", [](Release& r) { r.mac.fail("stapler", "staple", "cloudkit"); }, stapleStep,
                "could not staple the notarization ticket to " + image, nullptr},
        Failure{"GatekeeperRejectsTheImage",
                [](Release& r) { r.mac.fail("spctl", "open", "rejected:Unnotarized Developer ID"); }, stapleStep,
                "Gatekeeper rejects " + image + " (source=Unnotarized Developer ID)", nullptr},
        Failure{"GatekeeperTakesTheAppAsUnnotarized",
                [](Release& r) { r.mac.fail("spctl", "execute", "accepted:Developer ID"); }, stapleStep,
                "Gatekeeper takes ", nullptr},
        Failure{"HdiutilStaysBusy", [](Release& r) { r.mac.fail("hdiutil", "create", "busy"); }, packStep,
                "hdiutil was still \"Resource busy\" after 5 attempts",
                [](const Release&, const JobRun& run) {
                  EXPECT_EQ(run.callsOf("hdiutil", {"create"}).size(), 5u);
                  EXPECT_EQ(sleeps(run), (std::vector<std::string>{"10", "20", "30", "40"}));
                }},
        Failure{"HdiutilFailsOtherwise", [](Release& r) { r.mac.fail("hdiutil", "create", "nospace"); }, packStep,
                "cpack failed (exit 1); only hdiutil's \"Resource busy\" is retried",
                [](const Release&, const JobRun& run) {
                  EXPECT_EQ(run.callsOf("hdiutil", {"create"}).size(), 1u);
                  EXPECT_TRUE(sleeps(run).empty());
                }},
        Failure{"TimestampServiceDown", [](Release& r) { r.mac.fail("codesign", "timestamp", "down"); }, packStep,
                "cpack failed (exit 1)", nullptr},
        Failure{"UploadFails", [](Release& r) { r.mac.fail("gh", "release", "bad-gateway"); }, uploadStep,
                "could not make the release of v1.6.0", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include "rehearsal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace rehearsal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string here = LUMIVARDE_REHEARSAL_DIR;

json readJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

void writeJson(const std::string& path, const json& value) { testing_support::writeFile(path, value.dump(1)); }

// The repository as actions/checkout gives it, as far as the Mac jobs use it.
void snapshotRepository(const std::string& into) {
  const fs::path source = LUMIVARDE_SOURCE_DIR;
  for (const char* item : {"CMakeLists.txt", ".github", "scripts", "cmake", "macos/entitlements"}) {
    const fs::path target = fs::path(into) / item;
    fs::create_directories(target.parent_path());
    fs::copy(source / item, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

}  // namespace

const char* const notaryKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGTAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBHkwdwIBAQQgRehearsalKeyOnly\n"
    "-----END PRIVATE KEY-----";
const char* const notaryKeyId = "2X9R4HXF34";
const char* const notaryIssuer = "57246542-96fe-1a63-e053-0824d011072a";

std::string Call::text() const {
  std::string line = tool;
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

const Step& JobRun::step(const std::string& name) const {
  for (const Step& s : steps)
    if (s.name == name) return s;
  ADD_FAILURE() << "no step named \"" << name << "\"\n" << log;
  static const Step none;
  return none;
}

std::vector<std::string> JobRun::failedSteps() const {
  std::vector<std::string> failed;
  for (const Step& s : steps)
    if (s.outcome == "failure") failed.push_back(s.name);
  return failed;
}

namespace {

bool callMatches(const Call& call, const std::string& tool, const std::vector<std::string>& prefix) {
  return call.tool == tool && call.args.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), call.args.begin());
}

}  // namespace

std::vector<Call> JobRun::callsOf(const std::string& tool, const std::vector<std::string>& prefix) const {
  std::vector<Call> found;
  for (const Call& call : calls)
    if (callMatches(call, tool, prefix)) found.push_back(call);
  return found;
}

int JobRun::indexOf(const std::string& tool, const std::vector<std::string>& prefix) const {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (callMatches(calls[i], tool, prefix)) return static_cast<int>(i);
  return -1;
}

Mac::Mac(const std::string& arch, bool rosetta) {
  config = {
      {"machine", {{"arch", arch}, {"rosetta", rosetta}}},
      {"search_list", json::array()},
      {"trusted_issuers", {"Developer ID Certification Authority",
                           "Apple Worldwide Developer Relations Certification Authority"}},
      {"tools", {{"cmake", LUMIVARDE_CMAKE}, {"node", LUMIVARDE_NODE}, {"openssl", LUMIVARDE_OPENSSL}}},
      {"notary", {{"key", notaryKey}, {"key_id", notaryKeyId}, {"issuer", notaryIssuer}}},
      {"github", {{"token", "ghs_rehearsal"}, {"repository", "lumivarde/launcher"}, {"tags", {"v1.6.0"}}}},
      {"launcher", {{"version", "1.6.0"}}},
      {"node", {{"version", "v26.14.0"}}},
      {"failures", json::array()},
  };
  snapshotRepository(path("repository"));
  addKeychain(path("home/Library/Keychains/login.keychain-db"));
}

Mac::~Mac() {
  // A mount left read-only by a failed run goes with the rest.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), fs::directory_options::skip_permission_denied,
                                                  ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

void Mac::fail(const std::string& tool, const std::string& verb, const std::string& mode, int times) {
  json entry = {{"tool", tool}, {"verb", verb}, {"mode", mode}};
  if (times >= 0) entry["times"] = times;
  config["failures"].push_back(entry);
}

void Mac::addKeychain(const std::string& keychain) {
  writeJson(keychain, {{"kind", "standin keychain"}, {"password", ""}, {"locked", false},
                       {"settings", json::object()}, {"identities", json::array()},
                       {"certificates", json::array()}});
  config["search_list"].push_back(keychain);
}

void Mac::editRepository(const std::string& relative, const std::string& from, const std::string& to) {
  const std::string file = path("repository/" + relative);
  std::string text = testing_support::readFile(file);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << relative << " no longer holds: " << from;
  text.replace(at, from.size(), to);
  testing_support::writeFile(file, text);
}

std::string Mac::identityFile(const std::string& password, const std::string& commonName,
                              const std::string& team, const std::string& issuer) {
  const std::string out = path("identity-" + std::to_string(std::hash<std::string>{}(commonName)) + ".p12");
  testing_support::RunRequest request;
  request.args = {LUMIVARDE_PYTHON3, here + "/make_identity.py", out, password, commonName, team, issuer};
  const auto made = testing_support::runProgram(request);
  EXPECT_EQ(made.exitCode, 0) << made.err;
  return out;
}

std::string Mac::identity(const std::string& password, const std::string& commonName, const std::string& team,
                          const std::string& issuer) {
  testing_support::RunRequest request;
  request.args = {LUMIVARDE_OPENSSL, "base64", "-A", "-in", identityFile(password, commonName, team, issuer)};
  const auto encoded = testing_support::runProgram(request);
  EXPECT_EQ(encoded.exitCode, 0) << encoded.err;
  return encoded.out;
}

void Mac::makeProduct() {
  if (productMade_) return;
  productMade_ = true;
  writeJson(path("config.json"), config);
  json order = {
      {"out", path("product")},
      {"programs", path("programs")},
      {"info_plist", LUMIVARDE_INFO_PLIST},
      {"frame_generator", LUMIVARDE_FRAME_GENERATOR},
      {"launcher", {{"archs", product.launcherArchs}}},
      {"node", {{"archs", {"x86_64", "arm64"}}, {"minos", product.nodeMinos}, {"libraries", product.nodeLibraries}}},
      {"addon", product.addon},
      {"tests", json::array({json::array({"LibraryArchitecture.ReadsBothSlices", "tests/ndi/library_architecture_test"}),
                             json::array({"LibraryArchitecture.RefusesOtherFiles", "tests/ndi/library_architecture_test"}),
                             json::array({"Launcher.PrintsItsVersion", "tests/launcher/launcher_test"})})},
  };
  if (product.nodeMinos.is_string())
    order["node"]["minos"] = {{"x86_64", product.nodeMinos}, {"arm64", product.nodeMinos}};
  writeJson(path("product.json"), order);
  testing_support::RunRequest make;
  make.args = {LUMIVARDE_PYTHON3, here + "/make_product.py", path("product.json")};
  const auto made = testing_support::runProgram(make);
  EXPECT_EQ(made.exitCode, 0) << made.err;
}

testing_support::RunResult Mac::tool(const std::string& name, const std::vector<std::string>& args) {
  writeJson(path("config.json"), config);
  testing_support::RunRequest request;
  request.args = {here + "/standins/" + name};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.environment = testing_support::environmentWith(
      {"STANDIN_WORLD=" + world(), "HOME=" + path("home"),
       "PATH=" + here + "/standins:/usr/local/bin:/usr/bin:/bin",
       "PYTHONPYCACHEPREFIX=" + std::string(LUMIVARDE_TEST_BIN_DIR) + "/rehearsal/pycache"});
  request.workingDirectory = world();
  return testing_support::runProgram(request);
}

JobRun Mac::run(const std::string& workflow, const std::string& job, const std::string& ref, int matrix,
                const std::vector<std::string>& secrets) {
  makeProduct();
  writeJson(path("config.json"), config);
  testing_support::RunRequest request;
  request.args = {LUMIVARDE_PYTHON3,
                  here + "/runner.py",
                  "--workflow",
                  path("repository/.github/workflows/" + workflow),
                  "--job",
                  job,
                  "--repository",
                  path("repository"),
                  "--world",
                  world(),
                  "--summary",
                  path("summary.json"),
                  "--shim",
                  LUMIVARDE_EXEC_SHIM,
                  "--ref",
                  ref,
                  "--matrix-index",
                  std::to_string(matrix),
                  "--pycache",
                  std::string(LUMIVARDE_TEST_BIN_DIR) + "/rehearsal/pycache"};
  for (const std::string& secret : secrets) {
    request.args.push_back("--secret");
    request.args.push_back(secret);
  }
  if (!nodeDist_.empty()) {
    request.args.push_back("--serve");
    request.args.push_back(path(nodeDist_) + "=NODE_DIST");
  }
  // Under load a job takes a while; each step has its own bound too.
  request.timeLimit = std::chrono::minutes(15);
  const auto result = testing_support::runProgram(request);

  JobRun run;
  run.log = result.out + result.err;
  EXPECT_EQ(result.exitCode, 0) << run.log;
  if (!testing_support::pathExists(path("summary.json"))) return run;
  const json summary = readJson(path("summary.json"));
  run.conclusion = summary.at("conclusion");
  for (const json& s : summary.at("steps")) {
    Step step{s.at("name"), s.at("outcome"), s.value("output", ""), s.value("outputs", json::object()), {}};
    for (const json& file : s.value("runner_temp", json::array())) step.runnerTemp.push_back(file);
    run.steps.push_back(step);
  }
  std::istringstream calls(testing_support::readFile(path("calls")));
  for (std::string line; std::getline(calls, line);) {
    const json call = json::parse(line);
    Call c{call.at(0), {}};
    for (std::size_t i = 1; i < call.size(); ++i) c.args.push_back(call.at(i));
    run.calls.push_back(c);
  }
  return run;
}

json Mac::state() const {
  if (!testing_support::pathExists(dir_.file("state.json"))) return json::object();
  return readJson(dir_.file("state.json"));
}

}  // namespace rehearsal

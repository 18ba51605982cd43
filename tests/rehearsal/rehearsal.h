#pragma once

// The rehearsal of the Mac jobs on Linux: a Mac of stand-ins (mac/), a
// product its cmake copies in (make_product.py), and a runner that runs one
// job of a workflow as a hosted runner would (runner.py). A test sets up the
// world, runs the job and reads what happened: each step's outcome and
// output, and every call of Apple's tools with its arguments.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "run_process.h"

namespace rehearsal {

struct Step {
  std::string name;
  std::string outcome;  // success, failure or skipped
  std::string output;
  nlohmann::json outputs;                // what it wrote to GITHUB_OUTPUT
  std::vector<std::string> runnerTemp;  // what RUNNER_TEMP held after it
};

struct Call {
  std::string tool;
  std::vector<std::string> args;
  // "security list-keychains -d user"
  std::string text() const;
};

struct JobRun {
  std::string conclusion;
  std::vector<Step> steps;
  std::vector<Call> calls;
  std::string log;  // the runner's whole output, for failure messages

  // The step of that name; fails the test if there is none.
  const Step& step(const std::string& name) const;
  // The steps that failed, by name.
  std::vector<std::string> failedSteps() const;
  // The calls of a tool whose arguments start with `prefix`.
  std::vector<Call> callsOf(const std::string& tool, const std::vector<std::string>& prefix = {}) const;
  // Where the first call of a tool with that prefix came, in all calls; -1
  // when none did.
  int indexOf(const std::string& tool, const std::vector<std::string>& prefix = {}) const;
};

// What the build makes on a Mac, made as Mach-O headers and load commands.
struct Product {
  std::vector<std::string> launcherArchs{"x86_64", "arm64"};
  nlohmann::json nodeMinos = "13.5";         // one version, or one per architecture
  std::vector<std::string> nodeLibraries;  // beside the system's
  bool addon = true;                       // a desk's native module in the bundle
};

class Mac {
 public:
  // A Mac with that processor ("arm64" or "x86_64"); Rosetta 2 installed or not.
  explicit Mac(const std::string& arch, bool rosetta = true);
  ~Mac();
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  std::string path(const std::string& relative) const { return dir_.file(relative); }
  const std::string& world() const { return dir_.path(); }

  // The world's setup, changed before run().
  nlohmann::json config;
  Product product;

  // Asks a tool to fail as the real one does, `times` times (-1: always).
  void fail(const std::string& tool, const std::string& verb, const std::string& mode, int times = -1);
  // An empty keychain at `path` (made), on the user's search list in order.
  void addKeychain(const std::string& path);
  // Replaces `from` by `to` in a file of the repository the job checks out;
  // fails the test when `from` is not there.
  void editRepository(const std::string& relative, const std::string& from, const std::string& to);
  // A PKCS#12 file of a certificate and key, as make_identity.py makes it;
  // returns its path, or (identity) its base64.
  std::string identityFile(const std::string& password, const std::string& commonName, const std::string& team,
                           const std::string& issuer);
  std::string identity(const std::string& password, const std::string& commonName, const std::string& team,
                       const std::string& issuer);
  // Serves `folder` (a path in the world) on loopback, as NODE_DIST.
  void serveNodeDist(const std::string& folder) { nodeDist_ = folder; }

  // Runs one job; `ref` names the commit's ref, `matrix` the entry of the
  // job's matrix, `secrets` NAME=VALUE.
  JobRun run(const std::string& workflow, const std::string& job, const std::string& ref, int matrix = 0,
          const std::vector<std::string>& secrets = {});

  // The world's state after a run (keychain search list, releases, ...).
  nlohmann::json state() const;

  // Makes the product in path("product") (run() does, once).
  void makeProduct();
  // Runs one stand-in on this Mac, as a step would.
  testing_support::RunResult tool(const std::string& name, const std::vector<std::string>& args);

 private:
  testing_support::TempDir dir_;
  std::string nodeDist_;
  bool productMade_ = false;
};

// The notary API key that the world's Apple takes.
extern const char* const notaryKey;
extern const char* const notaryKeyId;
extern const char* const notaryIssuer;

}  // namespace rehearsal

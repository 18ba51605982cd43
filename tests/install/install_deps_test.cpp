// The install step on a machine where another package manager holds dpkg's
// lock, as unattended upgrades do for minutes after a cloud machine boots:
// it waits, says what for, and gives up after its bound. apt-get is a
// stand-in that treats the lock as apt 2.x does and installs nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "descriptors.h"
#include "run_process.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Holds an fcntl write lock on `path`, as apt and dpkg take theirs, until
// released or gone.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (!fd_.valid() || fcntl(fd_.get(), F_SETLK, &whole) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  // Closing a descriptor of the file lets go of this process's locks on it.
  void release() { fd_.reset(); }

 private:
  lumivarde::UniqueFd fd_;
};

TEST(InstallStep, WaitsForThePackageLockWithinItsBound) {
  if (geteuid() != 0) GTEST_SKIP() << "the install step installs only as root";
  struct Case {
    const char* name;
    const char* bound;  // seconds
    bool released;      // let go while the step waits
    int status;
  } cases[] = {
      {"let go while it waits", "60", true, 0},
      {"held past the bound", "1", false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const std::string lockPath = scratch.file("lock-frontend");
    const std::string log = scratch.file("apt.log");
    HeldLock held(lockPath);
    std::atomic<bool> ended = false;
    std::thread letGo;
    if (c.released) {
      letGo = std::thread([&] {
        // Let go once the step waits for the lock.
        while (!ended && !(pathExists(log) && readFile(log).find("waits") != std::string::npos))
          std::this_thread::sleep_for(50ms);
        held.release();
      });
    }
    RunRequest request;
    // A package that no machine has, so that the step always installs.
    request.args = {"/bin/bash", std::string(LUMIVARDE_SOURCE_DIR) + "/scripts/install-deps.sh",
                    "lumivarde-standin-package"};
    request.environment = environmentWith({"PATH=" + std::string(LUMIVARDE_STANDIN_APT_DIR) + ":" + std::getenv("PATH"),
                                           "STANDIN_DPKG_FRONTEND_LOCK=" + lockPath, "STANDIN_APT_LOG=" + log,
                                           "LUMIVARDE_APT_LOCK_WAIT=" + std::string(c.bound)});
    request.timeLimit = 120s;  // only stops a hung step
    const RunResult result = runProgram(request);
    ended = true;
    if (letGo.joinable()) letGo.join();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.status) << result.out << result.err;
    const std::string waiting = std::string("waiting up to ") + c.bound + " s for the package lock: Could not get lock " +
                                lockPath + ". It is held by process " + std::to_string(getpid());
    EXPECT_NE(result.out.find(waiting), std::string::npos) << result.out;
    // The first waiting line only, not one every half second.
    EXPECT_EQ(result.out.find("waiting up to", result.out.find(waiting) + 1), std::string::npos) << result.out;
    if (c.status == 0) {
      EXPECT_NE(readFile(log).find("install lumivarde-standin-package"), std::string::npos) << readFile(log);
    } else {
      EXPECT_NE(result.err.find("E: Could not get lock " + lockPath), std::string::npos) << result.err;
      EXPECT_EQ(readFile(log).find("install lumivarde"), std::string::npos) << "nothing installed without the lock";
    }
  }
}

}  // namespace
}  // namespace testing_support

// The lock that starts on one port take turns with, in-process: another
// holder is a second open file description of the same file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desk_start.h"
#include "run_process.h"

namespace lumivarde {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;

std::string lockPath(const TempDir& tmp, int port) {
  return tmp.file("lumivarde-" + std::to_string(geteuid()) + "-" + std::to_string(port) + ".lock");
}

// Holds the lock as another start would, until released.
UniqueFd holdLock(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(StartLock, IsAPrivateFileNotHandedToChildren) {
  TempDir tmp;
  ScopedEnvironment env({"TMPDIR=" + tmp.path()});
  const UniqueFd lock = lockStartsOn(4501, 0ms);
  ASSERT_TRUE(lock.valid());
  struct stat status {};
  ASSERT_EQ(stat(lockPath(tmp, 4501).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl(lock.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Held: a second taker on the same port cannot have it; another port can.
  EXPECT_FALSE(lockStartsOn(4501, 0ms).valid());
  EXPECT_TRUE(lockStartsOn(4502, 0ms).valid());
}

TEST(StartLock, WaitsForTheHolderUntilItsPatienceRunsOut) {
  TempDir tmp;
  ScopedEnvironment env({"TMPDIR=" + tmp.path()});
  UniqueFd holder = holdLock(lockPath(tmp, 4501));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lockStartsOn(4501, 300ms).valid());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  std::thread release([&holder] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  EXPECT_TRUE(lockStartsOn(4501, 20s).valid()) << "taken once the holder lets go";
  release.join();
}

TEST(StartLock, GoesWithoutAFileItCannotTrust) {
  TempDir tmp;
  ScopedEnvironment env({"TMPDIR=" + tmp.path()});
  const std::string target = tmp.file("elsewhere");
  std::filesystem::create_symlink(target, lockPath(tmp, 4501));
  std::filesystem::create_directory(lockPath(tmp, 4502));
  for (int port : {4501, 4502}) {
    SCOPED_TRACE(port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lockStartsOn(port, 10s).valid());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "nothing to wait for";
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link was not followed";
}

}  // namespace
}  // namespace lumivarde

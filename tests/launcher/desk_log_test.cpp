#include "desk_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "run_process.h"

namespace lumivarde {
namespace {

using testing_support::pathExists;
using testing_support::readFile;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;
using testing_support::writeFile;

mode_t permissions(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DeskLog, IsMadePrivateAndEmptiedUnderHome) {
  TempDir home;
  ScopedEnvironment env({"HOME=" + home.path()});
  const mode_t oldMask = umask(022);
  {
    Result<LogHandle> log = logFile(StartKind::normal);
    ASSERT_TRUE(log.ok()) << log.error().message;
    EXPECT_EQ(log->path(), home.path() + "/Library/Logs/Lumivarde/server.log");
    ASSERT_EQ(write(log->fd(), "first run\n", 10), 10);
  }
  for (const char* folder : {"/Library", "/Library/Logs", "/Library/Logs/Lumivarde"})
    EXPECT_EQ(permissions(home.path() + folder), 0700u) << folder;
  const std::string path = home.path() + "/Library/Logs/Lumivarde/server.log";
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(readFile(path), "first run\n");

  // A second start empties the log, stays on disk, and leaves folders that
  // exist with other permissions as they are.
  chmod((home.path() + "/Library/Logs/Lumivarde").c_str(), 0755);
  {
    Result<LogHandle> again = logFile(StartKind::normal);
    ASSERT_TRUE(again.ok());
  }
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(permissions(home.path() + "/Library/Logs/Lumivarde"), 0755u);
  umask(oldMask);
}

TEST(DeskLog, ReportsTheFirstStepThatFails) {
  {
    ScopedEnvironment env({"HOME="});
    Result<LogHandle> log = logFile(StartKind::normal);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().message, "$HOME is not defined");
  }
  {
    ScopedEnvironment env({"HOME"});
    EXPECT_FALSE(logFile(StartKind::normal).ok());
  }
  TempDir home;
  writeFile(home.file("Library"), "a file where a folder belongs");
  ScopedEnvironment env({"HOME=" + home.path()});
  Result<LogHandle> log = logFile(StartKind::normal);
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().message, "mkdir " + home.path() + "/Library: not a directory");
}

TEST(VerificationLog, IsANewPrivateFileRemovedOnClose) {
  TempDir tmp;
  ScopedEnvironment env({"TMPDIR=" + tmp.path()});
  std::string firstPath;
  {
    Result<LogHandle> log = logFile(StartKind::verification);
    ASSERT_TRUE(log.ok()) << log.error().message;
    firstPath = log->path();
    EXPECT_TRUE(std::regex_match(firstPath, std::regex(tmp.path() + "/lumivarde-launcher-[0-9]+\\.log")))
        << firstPath;
    EXPECT_EQ(permissions(firstPath), 0600u);
    EXPECT_EQ(fcntl(log->fd(), F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(fcntl(log->fd(), F_GETFD) & FD_CLOEXEC, 0);

    Result<LogHandle> second = logFile(StartKind::verification);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->path(), firstPath);
  }
  EXPECT_FALSE(pathExists(firstPath));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(VerificationLog, FailsWithoutATemporaryFolder) {
  ScopedEnvironment env({"TMPDIR=/nonexistent-folder"});
  Result<LogHandle> log = logFile(StartKind::verification);
  ASSERT_FALSE(log.ok());
  EXPECT_TRUE(log.error().message.ends_with(": no such file or directory")) << log.error().message;
}

}  // namespace
}  // namespace lumivarde

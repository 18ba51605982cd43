#pragma once

// The file that receives the desk's output: the desk log in a normal start,
// a fresh temporary file in verification.

#include <string>
#include <string_view>

#include "error.h"
#include "start_kind.h"
#include "unique_fd.h"

namespace lumivarde {

// The launcher's handle of the log. Closing it closes the descriptor and then,
// for the verification log, removes the file; each step runs once and its
// failure is ignored. The desk holds descriptors of its own.
enum class LogRemoval { keep, onClose };

class LogHandle {
 public:
  LogHandle(UniqueFd fd, std::string path, LogRemoval removal)
      : fd_(std::move(fd)), path_(std::move(path)), removal_(removal) {}
  LogHandle(LogHandle&& other) noexcept;
  LogHandle& operator=(LogHandle&&) = delete;
  LogHandle(const LogHandle&) = delete;
  ~LogHandle() { close(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void close();

 private:
  UniqueFd fd_;
  std::string path_;
  LogRemoval removal_;
};

// Opens the log for this start: in a normal start
// $HOME/Library/Logs/Lumivarde/server.log (folders made 0700, file 0600,
// emptied, then written only by appending); in verification a new
// "lumivarde-launcher-<n>.log" in TMPDIR (else /tmp), created exclusively
// with permission 0600. Returns the first step's failure unchanged.
Result<LogHandle> logFile(StartKind kind);

// Where the desk log lives under $HOME, the one spelling that the log and
// the failure messages pointing at it share.
inline constexpr std::string_view deskLogFolderUnderHome = "Library/Logs/Lumivarde";
inline constexpr std::string_view deskLogFileName = "server.log";
inline const std::string deskLogUnderHome =
    std::string(deskLogFolderUnderHome) + "/" + std::string(deskLogFileName);

// The desk log's folder under `home`.
std::string deskLogFolder(const std::string& home);

}  // namespace lumivarde

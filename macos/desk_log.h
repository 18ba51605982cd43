#pragma once

// The log that receives the desk's output, and the kind of start that
// decides which log it is: the desk log under the home folder in a normal
// start, a fresh temporary file in verification.

#include <string>
#include <string_view>

#include "descriptors.h"
#include "error.h"

namespace lumivarde {

// A verification start confirms the desk it started and stops it again; a
// normal start opens the desk's window.
enum class StartKind { normal, verification };

// Where the desk log lives under $HOME, the one spelling that the log and
// the failure messages pointing at it share.
inline constexpr std::string_view deskLogUnderHome = "Library/Logs/Lumivarde/server.log";

// Whether closing the log also removes it.
enum class LogRemoval { keep, onClose };

// The launcher's handle of the log. Closing it closes the descriptor (as
// UniqueFd does) and then, for the verification log, removes the file,
// whether or not that works; each step runs once. The desk holds descriptors
// of its own.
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

}  // namespace lumivarde

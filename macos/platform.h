#pragma once

// The few facilities that differ between macOS and Linux, declared in one
// place: platform_linux.cpp and platform_mac.cpp define them, and the build
// takes the one for its target. No other file tests the platform.

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "error.h"

namespace lumivarde {

// The path under which this executable was started, as given to exec: not
// argv[0], and with no link resolved. Empty when the platform does not say.
std::string startPath();

// Makes a spawned child close every descriptor that the file actions do not
// set up, so that nothing the launcher holds leaks into it.
Status closeOtherDescriptorsInChild(posix_spawn_file_actions_t& actions, short& spawnFlags);

// Blocks until the child `pid` has exited, without reaping it, so that its
// process id stays reserved until the caller reaps it.
Status waitForExitKeepingZombie(pid_t pid);

// "SIGTERM" for SIGTERM; "signal N" for a number the platform cannot name.
std::string signalName(int signal);

// Where the loader finds the system's libcurl.
const char* curlLibraryPath();

// Asks for a larger pipe buffer when `fd` is a pipe and the platform allows
// it; silently does nothing otherwise.
void enlargePipeBuffer(int fd, int bytes);

// A private anonymous mapping of fresh pages: it reads as zero and costs no
// page until it is touched. On Linux it starts on a 2 MiB boundary and is
// offered transparent huge pages, so that filling it takes few faults.
struct PageMapping {
  void* base = nullptr;
  std::size_t bytes = 0;
};
Result<PageMapping> mapFreshPages(std::size_t bytes);
void unmapPages(const PageMapping& mapping);

}  // namespace lumivarde

// The entry: mends the state it was started in, chooses the mode from the
// command line, runs it, and is the one place that reports a failure, shows
// the alert and picks the exit status.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "command_line.h"
#include "descriptors.h"
#include "desk_start.h"
#include "interruption.h"
#include "ndi_sender.h"
#include "platform.h"
#include "version.h"

namespace {

using namespace lumivarde;

// Makes sure descriptors 0, 1 and 2 are open, putting the null device where
// one is closed, so that no file the launcher opens later can take one of
// those numbers and be mistaken for a standard stream.
void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, and every lower one is open by now.
    // Not close-on-exec: these are the launcher's standard streams.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return;  // nothing left to report it on
    if (opened != fd) {
      const UniqueFd stray(opened);  // cannot happen; never keep it if it does
      return;
    }
  }
}

// Sets SIGCHLD back to its default: a parent that left it ignored would have
// the kernel reap the launcher's children before the launcher can wait for
// them.
void resetInheritedChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGCHLD, &action, nullptr);
}

// Shows `message` in a critical alert through the AppleScript runner and
// returns once the user has dismissed it. The message travels as a run
// argument, never as script text, so it needs no quoting. Whether the
// runner starts or how it ends changes nothing.
void showAlert(const std::string& message, const GivenSignalMask& mask) {
  ChildSpec child;
  child.program = "/usr/bin/osascript";
  child.args = {child.program, "-e",
                "on run arguments\n"
                "display alert \"Lumivarde\" message (item 1 of arguments) as critical\n"
                "end run",
                message};
  (void)runToCompletion(child, mask);
}

// Output that cannot be written is dropped; it never changes the outcome.
void writeLine(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)writeAll(fd, line, standardStreamWait);
}

// How a mode's failure is reported: always on standard error, and in a
// normal start, which has someone at the screen, also in an alert, started
// with the signal mask the launcher was given.
struct Reporting {
  enum class Alert { show, none } alert;
  GivenSignalMask mask;
};

Reporting reportingFor(Mode mode, const GivenSignalMask& mask) {
  return {mode == Mode::normalStart ? Reporting::Alert::show : Reporting::Alert::none, mask};
}

int reportFailure(const Error& failure, const Reporting& reporting) {
  writeLine(STDERR_FILENO, failure.message);
  if (reporting.alert == Reporting::Alert::show) showAlert(failure.message, reporting.mask);
  return 1;
}

// A normal start or a verification. The stop signals are blocked and their
// waiter started before anything else runs: no library, probe or thread may
// come first, or a thread of it could take a signal with its default action.
int runStart(int port, StartKind kind, const Reporting& reporting) {
  Result<StopSignals> stops = StopSignals::start(reporting.mask);
  if (!stops.ok()) return reportFailure(stops.error(), reporting);
  Result<std::string> launcherPath = launcherPathFrom(startPath(), currentDirectory());
  if (!launcherPath.ok()) return reportFailure(launcherPath.error(), reporting);
  const Outcome launched = launch(*launcherPath, port, kind, *stops);
  // An interrupted run says nothing: it ends as the signal would have.
  if (const Interruption* interrupted = launched.interruption()) endAsSignal(interrupted->signal);
  if (const Error* failure = launched.failure()) return reportFailure(*failure, reporting);
  return 0;
}

int runMode(Mode mode, const std::vector<std::string_view>& args, const Reporting& reporting) {
  switch (mode) {
    case Mode::version:
      writeLine(STDOUT_FILENO, launcherVersion);
      return 0;
    case Mode::ndiSender:
      // The library path and the source name go on exactly as given.
      if (Status sent = sendNDI(std::string(args[1]), std::string(args[2])); !sent.ok())
        return reportFailure(sent.error(), reporting);
      return 0;
    case Mode::verification: {
      const std::optional<int> port = parseVerificationPort(args[1]);
      if (!port) {
        writeLine(STDERR_FILENO, "Choose a verification port from 1024 to 65535.");
        return 1;
      }
      return runStart(*port, StartKind::verification, reporting);
    }
    case Mode::normalStart:
      break;
  }
  return runStart(defaultPort, StartKind::normal, reporting);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything blocks a signal: every child starts with this mask.
  const GivenSignalMask given = GivenSignalMask::readAtEntry();
  // Before anything opens a descriptor: no file of the launcher may become
  // standard input, output or error.
  openMissingStandardDescriptors();
  resetInheritedChildSignal();
  // A closed standard output or error must never end the launcher.
  signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argc > 0 ? argv + 1 : argv, argv + argc);
  const Mode mode = chooseMode(args);
  const Reporting reporting = reportingFor(mode, given);
  // Failures travel as values; this only keeps one that escaped as an
  // exception (memory running out) from ending the launcher without a word.
  try {
    return runMode(mode, args, reporting);
  } catch (const std::exception& failure) {
    return reportFailure(Error{std::string("unexpected failure: ") + failure.what()}, reporting);
  } catch (...) {
    return reportFailure(Error{"unexpected failure"}, reporting);
  }
}

#include "desk_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "bundle_layout.h"
#include "child_process.h"
#include "desk_address.h"
#include "desk_environment.h"
#include "desk_log.h"
#include "desk_window.h"
#include "environment.h"
#include "health_probe.h"
#include "instance_token.h"
#include "paths.h"
#include "port_probe.h"
#include "startup_supervision.h"
#include "version.h"

namespace lumivarde {
namespace {

// From the log's opening to its clean-up, with the signals deferred: opens
// the log, starts the desk and supervises it. The log is closed (and the
// verification log removed) on the way out, after supervision has killed
// and reaped a desk it did not leave running.
Outcome startDesk(const std::string& launcherPath, int port, StartKind kind, SignalDeferral& deferral) {
  const BundleLayout bundle = bundleFromLauncher(launcherPath);
  Result<LogHandle> log = logFile(kind);
  if (!log.ok()) return wrapError("initialize the Lumivarde log: ", log.takeError());

  Result<std::string> token = makeInstanceToken();
  if (!token.ok()) return token.takeError();

  ChildSpec child;
  child.program = bundle.node;
  child.args = {bundle.node, bundle.server};
  child.environment = deskEnvironment(currentEnvironment(), port, *token, launcherPath);
  child.workingDirectory = bundle.app;
  child.outputFd = log->fd();
  child.signalMask = deferral.earlierMask();
  Result<pid_t> pid = spawnChild(child);
  if (!pid.ok()) return wrapError("launch the bundled Node.js runtime: ", pid.takeError());

  return superviseStart(StartedDesk{*pid, deskURLFor(port), *token, kind}, deferral.caught());
}

// Success once a desk of this version serves the port: one that already
// answered, or one this start confirmed (and, in verification, stopped).
Outcome ensureDesk(const std::string& launcherPath, int port, StartKind kind) {
  // Held until the start is confirmed or has failed; released before the
  // window opens, so that a later start need not wait for the opener.
  const UniqueFd lock = lockStartsOn(port);

  const HealthAnswer running = readHealth(deskURLFor(port));
  if (running.healthy) {
    if (kind == StartKind::verification) return Error{"the verification port is already in use", nullptr};
    if (running.health.Version != launcherVersion)
      return Error{"quit the other version of Lumivarde before opening this one", nullptr};
    return success();
  }

  // The listen failure's own words would only confuse: what matters is that
  // something else holds the port.
  if (Status listening = tryListeningOn(port); !listening.ok())
    return Error{"port " + std::to_string(port) + " is already in use by another app", nullptr};

  Result<std::unique_ptr<SignalDeferral>> deferral = SignalDeferral::begin();
  if (!deferral.ok()) return deferral.takeError();
  return (*deferral)->end(startDesk(launcherPath, port, kind, **deferral));
}

// Owned by this user and nothing but a file, or not to be trusted.
bool isOwnRegularFile(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

}  // namespace

Outcome launch(const std::string& launcherPath, int port, StartKind kind) {
  Outcome served = ensureDesk(launcherPath, port, kind);
  if (!served.ok() || kind == StartKind::verification) return served;
  return openDesk(deskURLFor(port));
}

UniqueFd lockStartsOn(int port, std::chrono::milliseconds patience) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  const std::string path = joinPath(
      {folder, "lumivarde-" + std::to_string(geteuid()) + "-" + std::to_string(port) + ".lock"});
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || !isOwnRegularFile(fd.get())) return {};
  // A short poll: flock has no wait with a time limit.
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= giveUp) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace lumivarde

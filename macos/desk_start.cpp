#include "desk_start.h"

#include "bundle_layout.h"
#include "child_process.h"
#include "desk_address.h"
#include "desk_environment.h"
#include "desk_log.h"
#include "desk_window.h"
#include "environment.h"
#include "health_probe.h"
#include "instance_token.h"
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

}  // namespace

Outcome launch(const std::string& launcherPath, int port, StartKind kind) {
  Outcome served = ensureDesk(launcherPath, port, kind);
  if (!served.ok() || kind == StartKind::verification) return served;
  return openDesk(deskURLFor(port));
}

}  // namespace lumivarde

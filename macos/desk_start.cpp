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
#include "interrupt_watch.h"
#include "port_probe.h"
#include "startup_supervision.h"
#include "version.h"

namespace lumivarde {

Status launch(const std::string& launcherPath, int port, StartKind kind) {
  const BundleLayout bundle = bundleFromLauncher(launcherPath);
  const std::string deskURL = deskURLFor(port);

  const HealthAnswer running = readHealth(deskURL);
  if (running.healthy) {
    if (kind == StartKind::verification) return Error{"the verification port is already in use", nullptr};
    if (running.health.Version != launcherVersion)
      return Error{"quit the other version of Lumivarde before opening this one", nullptr};
    return openDesk(deskURL);
  }

  // The listen failure's own words would only confuse: what matters is that
  // something else holds the port.
  if (Status listening = tryListeningOn(port); !listening.ok())
    return Error{"port " + std::to_string(port) + " is already in use by another app", nullptr};

  // Declared before everything the supervision sets up, so that the log is
  // closed (and the verification log removed) last, on every way out.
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

  // Watching from before the start, so that no signal can slip in between
  // the start and the supervision and leave the desk behind.
  Result<std::unique_ptr<InterruptWatch>> interrupts = InterruptWatch::start();
  if (!interrupts.ok()) return interrupts.takeError();
  Result<pid_t> pid = spawnChild(child);
  if (!pid.ok()) {
    if (std::optional<int> late = (*interrupts)->stop()) return interruptedBy(*late);
    return wrapError("launch the bundled Node.js runtime: ", pid.takeError());
  }

  return superviseStart(
      StartedDesk{std::make_shared<DeskChild>(*pid), deskURL, *token, kind, interrupts->get()});
}

}  // namespace lumivarde

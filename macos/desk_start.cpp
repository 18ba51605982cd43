#include "desk_start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "child_process.h"
#include "desk_window.h"
#include "health_probe.h"
#include "paths.h"
#include "secure_random.h"
#include "startup_supervision.h"
#include "version.h"

namespace lumivarde {
namespace {

// From the log's opening to its clean-up, with the signals deferred: opens
// the log, starts the desk and supervises it. The log is closed (and the
// verification log removed) on the way out, after supervision has killed
// and reaped a desk it did not leave running.
Outcome startDesk(const std::string& launcherPath, int port, StartKind kind, const GivenSignalMask& mask,
                  InterruptQueue& interrupts) {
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
  Result<ChildProcess> desk = spawnChild(child, mask);
  if (!desk.ok()) return wrapError("launch the bundled Node.js runtime: ", desk.takeError());

  return superviseStart(std::move(*desk), StartedDesk{deskURLFor(port), *token, kind}, interrupts);
}

// Success once a desk of this version serves the port: one that already
// answered, or one this start confirmed (and, in verification, stopped).
Outcome ensureDesk(const std::string& launcherPath, int port, StartKind kind, StopSignals& stops) {
  // A missing HTTP client would read as "no desk" at every probe and be
  // blamed on the desk ten seconds later.
  if (Status loaded = loadHealthClient(); !loaded.ok()) return loaded;

  // Held until the start is confirmed or has failed; released before the
  // window opens, so that a later start need not wait for the opener.
  const UniqueFd lock = lockStartsOn(port);

  const HealthAnswer running = readHealth(deskURLFor(port));
  if (running.healthy) {
    if (kind == StartKind::verification) return Error{"the verification port is already in use"};
    if (running.health.Version != launcherVersion)
      return Error{"quit the other version of Lumivarde before opening this one"};
    return success();
  }

  // The listen failure's own words would only confuse: what matters is that
  // something else holds the port.
  if (Status listening = tryListeningOn(port); !listening.ok())
    return Error{"port " + std::to_string(port) + " is already in use by another app"};

  Deferral deferral = stops.defer();
  return deferral.end(startDesk(launcherPath, port, kind, stops.givenMask(), deferral.caught()));
}

}  // namespace

Outcome launch(const std::string& launcherPath, int port, StartKind kind, StopSignals& stops) {
  Outcome served = ensureDesk(launcherPath, port, kind, stops);
  if (!served.ok() || kind == StartKind::verification) return served;
  return openDesk(deskURLFor(port), stops.givenMask());
}

namespace {

// The Node.js executable inside the Resources folder. The folder is named
// for x86_64, and keeps its name whatever the node inside holds.
std::string embeddedNode(const std::string& resources) {
  return joinPath({resources, "runtime", "x64", "node"});
}

}  // namespace

BundleLayout bundleFromLauncher(const std::string& launcherPath) {
  BundleLayout layout;
  const std::string contents = parentPath(parentPath(launcherPath));
  layout.resources = joinPath({contents, "Resources"});
  layout.app = joinPath({layout.resources, "app"});
  layout.node = embeddedNode(layout.resources);
  layout.server = joinPath({layout.app, "server.js"});
  return layout;
}

std::string deskURLFor(int port) { return "http://127.0.0.1:" + std::to_string(port); }

namespace {

// Owned by this user and nothing but a file, or not to be trusted.
bool isOwnRegularFile(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

}  // namespace

UniqueFd lockStartsOn(int port, std::chrono::milliseconds patience) {
  const std::string path = joinPath(
      {temporaryFolder(), "lumivarde-" + std::to_string(geteuid()) + "-" + std::to_string(port) + ".lock"});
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

Status tryListeningOn(int port) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  if (!listener.valid()) {
    const int err = errno;
    return systemError("socket", err);
  }
  // Only this thread starts children, so none can inherit it in between.
  (void)fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
  // Address reuse lets a port whose last connections sit in TIME_WAIT pass.
  const int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    const int err = errno;
    return systemError("setsockopt", err);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    return systemError("listen tcp 127.0.0.1:" + std::to_string(port), err);
  }
  if (listen(listener.get(), SOMAXCONN) != 0) {
    const int err = errno;
    return systemError("listen tcp 127.0.0.1:" + std::to_string(port), err);
  }
  return success();
}

Result<std::string> makeInstanceToken() {
  unsigned char bytes[16];
  if (Status filled = fillWithSecureRandom(bytes, sizeof bytes); !filled.ok()) return filled.takeError();
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0x0f];
  }
  return token;
}

namespace {

std::string inheritedPath(const std::vector<std::string>& inherited) {
  // The last PATH entry is the one a process start would keep.
  for (auto it = inherited.rbegin(); it != inherited.rend(); ++it)
    if (it->starts_with("PATH=")) return it->substr(5);
  return {};
}

}  // namespace

std::vector<std::string> deskEnvironment(const std::vector<std::string>& inherited, int port,
                                         const std::string& instanceToken,
                                         const std::string& launcherPath) {
  // Homebrew and the system folders around the user's own PATH, so that the
  // desk finds tools wherever the Finder started us from.
  std::vector<std::string> entries = inherited;
  entries.push_back("PATH=/opt/homebrew/bin:/usr/local/bin:" + inheritedPath(inherited) +
                    ":/usr/bin:/bin:/usr/sbin:/sbin");
  entries.push_back("LUMIVARDE_PORT=" + std::to_string(port));
  entries.push_back("LUMIVARDE_DESKTOP_INSTANCE=" + instanceToken);
  entries.push_back("LUMIVARDE_MAC_LAUNCHER=" + launcherPath);
  return dedupEnvironment(entries);
}

}  // namespace lumivarde

#include "script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using lumivarde::UniqueFd;

void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("script server: " + what + ": " + std::strerror(errno));
}

enum class Wait { ready, timedOut, stopped };

// Waits for `fd` to be readable (or only for the stop signal when fd < 0).
Wait waitReadable(int fd, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Wait::timedOut;
    if (fds[0].revents != 0) return Wait::stopped;
    return Wait::ready;
  }
}

int remainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

ScriptStep readRequest() { return {ScriptStep::Kind::readRequest, {}, {}}; }
ScriptStep sendBytes(std::string bytes) { return {ScriptStep::Kind::send, std::move(bytes), {}}; }
ScriptStep pauseFor(milliseconds delay) { return {ScriptStep::Kind::pause, {}, delay}; }
ScriptStep closeConnection() { return {ScriptStep::Kind::close, {}, {}}; }
ScriptStep resetConnection() { return {ScriptStep::Kind::reset, {}, {}}; }
ScriptStep holdOpen() { return {ScriptStep::Kind::hold, {}, {}}; }

std::string httpAnswer(int status, const std::string& body, const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  bool framed = false;
  for (const std::string& header : headers) {
    out += header + "\r\n";
    framed = framed || startsWithNoCase(header, "content-length:") ||
             startsWithNoCase(header, "transfer-encoding:");
  }
  if (!framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

Script answer(int status, const std::string& body, const std::vector<std::string>& headers) {
  return {readRequest(), sendBytes(httpAnswer(status, body, headers)), closeConnection()};
}

std::string healthBody(const std::string& app, const std::string& version, const std::string& instance) {
  return R"({"App":")" + app + R"(","Version":")" + version + R"(","Instance":")" + instance + R"("})";
}

ScriptServer::ScriptServer(Script script, ScriptServerOptions options)
    : maxConnections_(options.maxConnections), script_(std::move(script)) {
  int wake[2];
  if (pipe(wake) != 0) fail("pipe");
  wakeRead_ = UniqueFd(wake[0]);
  wakeWrite_ = UniqueFd(wake[1]);
  setCloseOnExec(wakeRead_.get());
  setCloseOnExec(wakeWrite_.get());

  listen_ = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
  if (!listen_.valid()) fail("socket");
  setCloseOnExec(listen_.get());
  int on = 1;
  setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  socklen_t length = sizeof address;
  if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind port " + std::to_string(options.port));
  }
  if (listen(listen_.get(), 64) != 0 ||
      getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
  char stop = 1;
  (void)!write(wakeWrite_.get(), &stop, 1);
  acceptor_.join();
  for (std::thread& player : players_) player.join();
}

std::string ScriptServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptServer::setScript(Script script) {
  lumivarde::MutexLock lock(mutex_);
  script_ = std::move(script);
}

int ScriptServer::connections() const {
  lumivarde::MutexLock lock(mutex_);
  return static_cast<int>(logs_.size());
}

ConnectionLog ScriptServer::connection(int index) const {
  lumivarde::MutexLock lock(mutex_);
  if (index < 0 || index >= static_cast<int>(logs_.size())) {
    throw std::out_of_range("script server: no connection " + std::to_string(index));
  }
  return logs_[index];
}

bool ScriptServer::waitForConnections(int count, milliseconds limit) const {
  const auto deadline = SteadyClock::now() + limit;
  lumivarde::MutexLock lock(mutex_);
  while (static_cast<int>(logs_.size()) < count) {
    if (SteadyClock::now() >= deadline) return false;
    changed_.waitUntil(lock, deadline);
  }
  return true;
}

bool ScriptServer::waitForFinished(int index, milliseconds limit) const {
  const auto deadline = SteadyClock::now() + limit;
  lumivarde::MutexLock lock(mutex_);
  while (!(index < static_cast<int>(logs_.size()) && logs_[index].finished)) {
    if (SteadyClock::now() >= deadline) return false;
    changed_.waitUntil(lock, deadline);
  }
  return true;
}

void ScriptServer::acceptLoop() {
  int accepted = 0;
  while (waitReadable(listen_.get(), wakeRead_.get(), -1) == Wait::ready) {
    UniqueFd fd(accept(listen_.get(), nullptr, nullptr));
    if (!fd.valid()) continue;
    setCloseOnExec(fd.get());
#ifdef SO_NOSIGPIPE
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    Script script;
    int index;
    {
      lumivarde::MutexLock lock(mutex_);
      script = script_;
      index = static_cast<int>(logs_.size());
      logs_.emplace_back();
    }
    changed_.notifyAll();
    players_.emplace_back(
        [this, fd = std::move(fd), script = std::move(script), index]() mutable { play(std::move(fd), script, index); });
    if (maxConnections_ > 0 && ++accepted >= maxConnections_) {
      // Later connections are refused rather than left waiting in the backlog.
      listen_.reset();
      return;
    }
  }
}

void ScriptServer::play(UniqueFd fd, Script script, int index) {
  std::string received;
  bool peerClosed = false;

  // Reads what is there; false when the peer closed or the read failed.
  auto readSome = [&] {
    char buffer[4096];
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      lumivarde::MutexLock lock(mutex_);
      logs_[index].received.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    peerClosed = peerClosed || n == 0;
    return false;
  };
  // Reads until the peer closes, the time runs out or the server stops.
  auto drain = [&](int timeoutMs) {
    auto deadline = SteadyClock::now() + milliseconds(timeoutMs);
    while (!peerClosed) {
      int wait = timeoutMs < 0 ? -1 : remainingMs(deadline);
      if (timeoutMs >= 0 && wait == 0) break;
      if (waitReadable(fd.get(), wakeRead_.get(), wait) != Wait::ready || !readSome()) break;
    }
  };

  bool closed = false;
  for (const ScriptStep& step : script) {
    bool goOn = true;
    switch (step.kind) {
      case ScriptStep::Kind::readRequest: {
        auto deadline = SteadyClock::now() + milliseconds(5000);
        while (received.find("\r\n\r\n") == std::string::npos) {
          if (waitReadable(fd.get(), wakeRead_.get(), remainingMs(deadline)) != Wait::ready || !readSome()) break;
        }
        break;
      }
      case ScriptStep::Kind::send: {
        size_t sent = 0;
        while (goOn && sent < step.bytes.size()) {
#ifdef MSG_NOSIGNAL
          ssize_t n = ::send(fd.get(), step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
#else
          ssize_t n = ::send(fd.get(), step.bytes.data() + sent, step.bytes.size() - sent, 0);
#endif
          if (n > 0) {
            sent += static_cast<size_t>(n);
          } else if (!(n < 0 && errno == EINTR)) {
            goOn = false;
          }
        }
        break;
      }
      case ScriptStep::Kind::pause:
        goOn = waitReadable(-1, wakeRead_.get(), static_cast<int>(step.delay.count())) == Wait::timedOut;
        break;
      case ScriptStep::Kind::close:
        goOn = false;
        break;
      case ScriptStep::Kind::reset: {
        linger abortive{1, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        fd.reset();
        closed = true;
        goOn = false;
        break;
      }
      case ScriptStep::Kind::hold:
        drain(-1);
        goOn = false;
        break;
    }
    if (!goOn) break;
  }
  if (!closed) {
    shutdown(fd.get(), SHUT_WR);
    drain(1000);
    fd.reset();
  }
  {
    lumivarde::MutexLock lock(mutex_);
    logs_[index].peerClosed = peerClosed;
    logs_[index].finished = true;
  }
  changed_.notifyAll();
}

int closedPort() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

}  // namespace testing_support

#pragma once

// A loopback TCP server for tests that plays a script on each connection it
// accepts: read the request, send bytes, pause, close, reset, or hold the
// connection open. It records every byte it receives, so a test can check the
// request as well as the client's reaction to the answer.
//
//   ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", "t")));
//   auto result = readHealth(desk.url());
//   std::string request = desk.connection(0).received;

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "mutex.h"

namespace testing_support {

struct ScriptStep {
  enum class Kind { readRequest, send, pause, close, reset, hold };
  Kind kind;
  std::string bytes;                  // Send
  std::chrono::milliseconds delay{0};  // Pause
};

using Script = std::vector<ScriptStep>;

// Reads until the end of the request head (a blank line), the peer's close,
// or 5 s.
ScriptStep readRequest();
// Writes the bytes; a peer that has gone away ends the script.
ScriptStep sendBytes(std::string bytes);
ScriptStep pauseFor(std::chrono::milliseconds delay);
// Graceful close: ends sending, then reads until the peer closes (at most
// 1 s) so that nothing unread turns the close into a reset.
ScriptStep closeConnection();
// Closes with a reset (RST) at once.
ScriptStep resetConnection();
// Keeps the connection open, recording what arrives, until the peer closes
// it or the server stops.
ScriptStep holdOpen();
// A script that runs out of steps closes as closeConnection() does.

// An HTTP/1.1 answer: status line, the headers ("Name: value"), a
// Content-Length unless a header names Content-Length or Transfer-Encoding,
// then the body as given.
std::string httpAnswer(int status, const std::string& body,
                       const std::vector<std::string>& headers = {"Content-Type: application/json"});
// Reads the request, sends httpAnswer(status, body, headers), closes.
Script answer(int status, const std::string& body,
              const std::vector<std::string>& headers = {"Content-Type: application/json"});
// A health body with the three members, in the order App, Version, Instance.
std::string healthBody(const std::string& app, const std::string& version, const std::string& instance);

// A port on 127.0.0.1 that nothing listens on (one the system just handed
// out and took back).
int closedPort();

struct ConnectionLog {
  std::string received;     // every byte read from the peer
  bool peerClosed = false;  // the peer closed its side (end of file seen)
  bool finished = false;    // the script has ended and the socket is closed
};

struct ScriptServerOptions {
  int port = 0;            // 0: any free port
  int maxConnections = 0;  // 0: unlimited; after that many the listener closes
};

class ScriptServer {
 public:
  // Listens on 127.0.0.1 (address reuse on) and plays `script` on every
  // connection. Throws std::runtime_error when it cannot listen.
  explicit ScriptServer(Script script, ScriptServerOptions options = {});
  // Stops accepting, ends every script and closes every connection.
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // The script for connections accepted from now on.
  void setScript(Script script);

  // Connections accepted so far.
  int connections() const;
  // A copy of the record of the index-th accepted connection (from 0).
  ConnectionLog connection(int index) const;
  // Waits until `count` connections have been accepted; false on time-out.
  bool waitForConnections(int count, std::chrono::milliseconds limit) const;
  // Waits until the index-th connection has finished; false on time-out.
  bool waitForFinished(int index, std::chrono::milliseconds limit) const;

 private:
  void acceptLoop();
  void play(lumivarde::UniqueFd fd, Script script, int index);

  int port_ = 0;
  lumivarde::UniqueFd listen_;
  lumivarde::UniqueFd wakeRead_;
  lumivarde::UniqueFd wakeWrite_;
  int maxConnections_ = 0;
  mutable lumivarde::Mutex mutex_;
  mutable lumivarde::ConditionVariable changed_;
  Script script_ LUMIVARDE_GUARDED_BY(mutex_);
  std::vector<ConnectionLog> logs_ LUMIVARDE_GUARDED_BY(mutex_);
  std::vector<std::thread> players_;
  std::thread acceptor_;
};

}  // namespace testing_support

#include "port_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace lumivarde {
namespace {

// A loopback listener on an ephemeral port, with address reuse as Node.js
// sets it; returns the socket and the port.
std::pair<int, int> listenOnLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {fd, ntohs(address.sin_port)};
}

TEST(PortProbe, FailsWhileAListenerHoldsThePortAndPassesAfterwards) {
  auto [listener, port] = listenOnLoopback();
  EXPECT_FALSE(tryListeningOn(port).ok());

  // Leave the server's side of a connection in TIME_WAIT: it closes first.
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int served = accept(listener, nullptr, nullptr);
  close(listener);
  close(served);
  close(client);

  EXPECT_TRUE(tryListeningOn(port).ok());
}

}  // namespace
}  // namespace lumivarde

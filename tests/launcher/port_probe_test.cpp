#include "port_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include "unique_fd.h"

namespace lumivarde {
namespace {

// A loopback listener on an ephemeral port, with address reuse as Node.js
// sets it; returns the socket and the port.
std::pair<UniqueFd, int> listenOnLoopback() {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  const int fd = listener.get();
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {std::move(listener), ntohs(address.sin_port)};
}

TEST(PortProbe, FailsWhileAListenerHoldsThePortAndPassesAfterwards) {
  auto [listener, port] = listenOnLoopback();
  EXPECT_FALSE(tryListeningOn(port).ok());

  // Leave the server's side of a connection in TIME_WAIT: it closes first.
  UniqueFd client(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd served(accept(listener.get(), nullptr, nullptr));
  listener.reset();
  served.reset();
  client.reset();

  EXPECT_TRUE(tryListeningOn(port).ok());
}

}  // namespace
}  // namespace lumivarde

#include "port_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "unique_fd.h"

namespace lumivarde {

Status tryListeningOn(int port) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  if (!listener.valid()) return systemError("socket", errno);
  // No other thread exists yet, so nothing can start a child in between.
  (void)fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
  // Address reuse lets a port whose last connections sit in TIME_WAIT pass.
  const int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return systemError("setsockopt", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return systemError("listen tcp 127.0.0.1:" + std::to_string(port), errno);
  if (listen(listener.get(), SOMAXCONN) != 0)
    return systemError("listen tcp 127.0.0.1:" + std::to_string(port), errno);
  return success();
}

}  // namespace lumivarde

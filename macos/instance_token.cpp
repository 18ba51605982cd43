#include "instance_token.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cerrno>

namespace lumivarde {

Result<std::string> makeInstanceToken() {
  unsigned char bytes[16];
  if (getentropy(bytes, sizeof bytes) != 0) return systemError("read the system random source", errno);
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0x0f];
  }
  return token;
}

}  // namespace lumivarde

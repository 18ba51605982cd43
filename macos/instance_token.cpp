#include "instance_token.h"

#include "secure_random.h"

namespace lumivarde {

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

}  // namespace lumivarde

#include "secure_random.h"

// Both systems declare getentropy here.
#include <sys/random.h>

#include <cerrno>

namespace lumivarde {

Status fillWithSecureRandom(void* bytes, std::size_t count) {
  if (getentropy(bytes, count) != 0) return systemError("read the system random source", errno);
  return success();
}

}  // namespace lumivarde

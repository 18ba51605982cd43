#include "secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace lumivarde {

Status fillWithSecureRandom(void* bytes, std::size_t count) {
  // Both systems declare getentropy in <sys/random.h>.
  if (getentropy(bytes, count) != 0) {
    const int err = errno;
    return systemError("read the system random source", err);
  }
  return success();
}

}  // namespace lumivarde

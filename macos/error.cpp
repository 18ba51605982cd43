#include "error.h"

#include <cstdio>
#include <cstdlib>
#include <string.h>

#include "ascii.h"

namespace lumivarde {

void abortOnMisuse(const char* what) {
  std::fprintf(stderr, "lumivarde: %s\n", what);
  std::abort();
}

Error wrapError(std::string prefix, Error inner) {
  prefix += inner.message;
  return Error{std::move(prefix), std::make_shared<const Error>(std::move(inner))};
}

namespace {

// strerror_r has two shapes: the XSI one (macOS) fills the buffer and
// returns 0; the GNU one (glibc with _GNU_SOURCE, which g++ defines) returns
// the text, which need not be in the buffer. Whichever the system declares is
// the one overload resolution picks.
[[maybe_unused]] const char* reasonFrom(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* reasonFrom(const char* result, const char*) { return result; }

// The platform's reason for `errnum`, in the lower case of every other message.
// strerror_r, not strerror: a failure may be described on any thread.
std::string errnoText(int errnum) {
  char buffer[256] = {};
  const char* reason = reasonFrom(strerror_r(errnum, buffer, sizeof buffer), buffer);
  std::string text = reason && *reason ? reason : "error " + std::to_string(errnum);
  // "No such file" reads "no such file"; "I/O error" keeps its capital.
  if (text.size() > 1 && isAsciiUpper(text[0]) && isAsciiLower(text[1])) text[0] = toAsciiLower(text[0]);
  return text;
}

}  // namespace

Error systemError(const std::string& what, int errnum) {
  return Error{what + ": " + errnoText(errnum)};
}

}  // namespace lumivarde

// libFuzzer target for the health answer decoder and the scan that stops a
// probe's transfer early. On every input it checks that
//   - the decoder reads nothing past the cap,
//   - bytes after the cap change nothing,
//   - keeping the body piece by piece as the probe does, then decoding what
//     was kept, gives what decoding the whole body gives, however it is split.
// Any difference traps, and libFuzzer keeps the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "health_decode.h"

namespace {

using fuzz_support::require;
using lumivarde::healthBodyCap;

struct Outcome {
  bool decoded = false;
  lumivarde::serviceHealth record;
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.decoded == b.decoded && a.record.App == b.record.App && a.record.Version == b.record.Version &&
         a.record.Instance == b.record.Instance;
}

Outcome decode(std::string_view body) {
  Outcome result;
  result.decoded = lumivarde::decodeHealth(body, result.record);
  return result;
}

// With the bytes past the cap poisoned: the decoder must not read them.
Outcome decodeGuarded(const uint8_t* data, std::size_t size) {
  const fuzz_support::GuardedInput input(data, size, healthBodyCap);
  return decode(input.bytes());
}

// Keeps the body as the probe does, in pieces whose lengths `nextLength`
// gives, then decodes what was kept.
template <class NextLength>
Outcome decodeInPieces(std::string_view body, NextLength nextLength) {
  lumivarde::HealthBodyPrefix kept;
  std::size_t at = 0;
  bool enough = false;
  while (!enough && at < body.size()) {
    const std::size_t length = std::min<std::size_t>(nextLength(), body.size() - at);
    enough = lumivarde::keepBodyPiece(kept, body.substr(at, length));
    at += length;
  }
  require(kept.text.size() <= healthBodyCap);
  require(body.substr(0, kept.text.size()) == kept.text);
  return decode(kept.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome whole = decodeGuarded(data, size);

  if (size >= healthBodyCap) {
    const std::string head(body.substr(0, healthBodyCap));
    for (const char* tail : {"", "}", "\"}", " "}) require(decode(head + tail) == whole);
  }

  require(decodeInPieces(body, [&] { return body.size(); }) == whole);
  require(decodeInPieces(body, [] { return std::size_t{1}; }) == whole);
  // Split points taken from the input itself.
  std::size_t next = 0;
  require(decodeInPieces(body, [&] { return 1 + static_cast<std::size_t>(data[next++ % size]) % 37; }) == whole);
  return 0;
}

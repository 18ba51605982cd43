#pragma once

// Decoding a desk's health answer into its record, and spotting the end of
// that answer while it is still arriving.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivarde {

// What a desk says about itself. Byte strings, empty in a fresh record.
struct serviceHealth {
  std::string App;
  std::string Version;
  std::string Instance;
};

// The decoder never looks beyond this many bytes of a body.
inline constexpr std::size_t healthBodyCap = 4096;

// Decodes the one JSON value at the start of `body` (at most its first
// healthBodyCap bytes; whatever follows the value is ignored) and replaces
// `record` with the result. True when decoding succeeded: an object, or null
// (which leaves the record empty). Members named App, Version and Instance in
// any letter case set their field from a text, in order, so the last one
// counts; a null leaves the field alone; any other kind of value fails the
// decoding while the remaining members are still stored. Malformed or cut-off
// text fails with the record empty.
bool decodeHealth(std::string_view body, serviceHealth& record);

// True when the JSON member name `name` (UTF-8) equals `field` (ASCII) under
// simple Unicode case folding.
bool sameFoldedName(std::string_view name, std::string_view field);

// State of a health answer's text arriving in pieces: enough to tell when
// nothing that follows can change what decodeHealth makes of it.
struct JsonValueScan {
  int depth = 0;
  bool started = false;
  bool inString = false;
  bool escaped = false;
  int nullMatched = 0;  // bytes of a top-level "null" seen so far
  bool decided = false;
};

// Feeds the next piece of the text; true once the outcome of decoding is
// settled: an object is whole, a top-level "null" is complete or broken, or
// the first byte after white space cannot start an object or null (which the
// decoder rejects whatever follows). Bytes after that point are not looked at.
bool scanJsonValue(JsonValueScan& scan, std::string_view piece);

// The start of an answer body as it arrives: the text the decoder will see,
// never longer than the cap.
struct HealthBodyPrefix {
  std::string text;
  JsonValueScan scan;
};

// Keeps what fits under the cap of the next piece of the body; true once the
// rest of the body can no longer matter: its outcome is settled or the cap is
// full.
bool keepBodyPiece(HealthBodyPrefix& body, std::string_view piece);

}  // namespace lumivarde

#pragma once

// Inflating a gzip-coded answer body as it arrives, never past the cap.

#include <memory>
#include <string_view>

#include "health_decode.h"

namespace lumivarde {

// True when a Content-Encoding field value names exactly one coding and that
// coding is gzip: any letter case, optional white space around it.
bool isGzipCoding(std::string_view fieldValue);

struct GzipState;
struct GzipStateDeleter {
  void operator()(GzipState* state) const;
};
using GzipStream = std::unique_ptr<GzipState, GzipStateDeleter>;

// A stream ready for the first byte of a gzip body; null when zlib cannot set
// one up.
GzipStream openGzipStream();

// Inflates the next piece of the body into `body`; true once the transfer can
// stop: `body` has what it needs, or the stream is damaged. A damaged stream
// leaves what was inflated before the damage, as a body cut off there would.
bool inflateBodyPiece(GzipState& stream, HealthBodyPrefix& body, std::string_view piece);

}  // namespace lumivarde

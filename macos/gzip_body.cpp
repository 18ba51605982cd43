#include "gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace lumivarde {

struct GzipState {
  z_stream z{};
};

void GzipStateDeleter::operator()(GzipState* state) const {
  inflateEnd(&state->z);
  delete state;
}

namespace {

bool isOptionalSpace(char c) { return c == ' ' || c == '\t'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isGzipCoding(std::string_view fieldValue) {
  while (!fieldValue.empty() && isOptionalSpace(fieldValue.front())) fieldValue.remove_prefix(1);
  while (!fieldValue.empty() && isOptionalSpace(fieldValue.back())) fieldValue.remove_suffix(1);
  constexpr std::string_view gzip = "gzip";
  return std::equal(fieldValue.begin(), fieldValue.end(), gzip.begin(), gzip.end(),
                    [](char a, char b) { return asciiLower(a) == b; });
}

GzipStream openGzipStream() {
  GzipStream stream(new GzipState);
  // 16 + MAX_WBITS: a gzip wrapper and nothing else.
  if (inflateInit2(&stream->z, 16 + MAX_WBITS) != Z_OK) {
    // inflateEnd on a stream that never started is harmless.
    return nullptr;
  }
  return stream;
}

bool inflateBodyPiece(GzipState& stream, HealthBodyPrefix& body, std::string_view piece) {
  z_stream& z = stream.z;
  // libcurl hands over at most CURL_MAX_WRITE_SIZE at a time, far below uInt.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  std::array<char, 1024> out;
  for (;;) {
    // Never more than the cap can take: a small body that inflates to
    // gigabytes costs no more than a plain one.
    const std::size_t room = std::min(out.size(), healthBodyCap - body.text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(room);
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = room - z.avail_out;
    if (produced > 0 && keepBodyPiece(body, std::string_view(out.data(), produced))) return true;
    if (status == Z_STREAM_END) {
      // Members may follow one another, as in a concatenated gzip file.
      if (inflateReset(&z) != Z_OK) return true;
      if (z.avail_in == 0) return false;
    } else if (status == Z_BUF_ERROR) {
      return false;  // wants the next piece
    } else if (status != Z_OK) {
      return true;  // damaged
    } else if (z.avail_in == 0 && z.avail_out > 0) {
      return false;
    }
  }
}

}  // namespace lumivarde

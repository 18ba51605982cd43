#pragma once

// Numbered test frames: raw 1920x1080 RGBA. Every line starts with the frame
// number (from 1, 8 bytes little-endian) and a tag (8 bytes), so that a frame
// put together from two frames shows lines that disagree, and a frame from
// elsewhere (no tag) is not taken for a torn one. An all-zero frame counts
// as number 0.

#include <cstddef>
#include <cstdint>

namespace numbered_frames {

inline constexpr std::size_t lineBytes = 1920 * 4;
inline constexpr std::size_t lines = 1080;
inline constexpr std::size_t frameBytes = lineBytes * lines;

inline constexpr char tag[8] = {'N', 'U', 'M', 'F', 'R', 'A', 'M', 'E'};

inline bool lineTagged(const std::uint8_t* frame, std::size_t line) {
  const std::uint8_t* p = frame + line * lineBytes + 8;
  for (int i = 0; i < 8; ++i)
    if (p[i] != static_cast<std::uint8_t>(tag[i])) return false;
  return true;
}

inline std::uint64_t lineNumber(const std::uint8_t* frame, std::size_t line) {
  const std::uint8_t* p = frame + line * lineBytes;
  std::uint64_t number = 0;
  for (int i = 7; i >= 0; --i) number = number << 8 | p[i];
  return number;
}

inline void stampLine(std::uint8_t* frame, std::size_t line, std::uint64_t number) {
  std::uint8_t* p = frame + line * lineBytes;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(number >> (8 * i));
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<std::uint8_t>(tag[i]);
}

}  // namespace numbered_frames

// libFuzzer target for the Mach-O header reader that decides what --ndi
// does with a runtime library. On every input, for either running
// architecture, it checks that
//   - the reader reads nothing past the bytes it is given, nor past the
//     libraryHeadBytes that the launcher reads from the file, and bytes
//     after those change nothing,
//   - the verdict is one of the three, and re-running as x86_64 is offered
//     only to an arm64 launcher,
//   - the description names exactly the slices that the header holds, in
//     their order, as a reading of the header written here finds them,
//   - holdsCodeFor agrees with the decision.
// Any difference traps, and libFuzzer keeps the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "library_architecture.h"

namespace {

using fuzz_support::require;
using lumivarde::Architecture;
using lumivarde::LibraryDecision;
using lumivarde::LibraryVerdict;
using lumivarde::libraryHeadBytes;

// The header as this target reads it, byte by byte: what kind of file, and
// the CPU type and subtype (capability bits removed) of each slice.
struct Slice {
  std::uint32_t cpuType;
  std::uint32_t cpuSubtype;
};
enum class Kind { notMachO, truncated, machO };
struct Header {
  Kind kind = Kind::notMachO;
  std::vector<Slice> slices;
};

std::uint32_t bigEndian(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t littleEndian(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

Header readHeader(const std::uint8_t* data, std::size_t size) {
  size = std::min(size, libraryHeadBytes);
  Header header;
  if (size < 4) return header;
  const std::uint32_t magic = bigEndian(data);
  if (magic == 0xcafebabe || magic == 0xcafebabf) {
    const std::size_t entry = magic == 0xcafebabf ? 32 : 20;
    if (size < 8) return {Kind::truncated, {}};
    const std::uint32_t count = bigEndian(data + 4);
    if (count == 0 || count > 32) return header;  // a Java class file, say
    if (size < 8 + count * entry) return {Kind::truncated, {}};
    header.kind = Kind::machO;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* at = data + 8 + i * entry;
      header.slices.push_back({bigEndian(at), bigEndian(at + 4) & 0x00ffffff});
    }
    return header;
  }
  for (auto word : {littleEndian, bigEndian}) {
    const std::uint32_t thin = word(data);
    if (thin != 0xfeedface && thin != 0xfeedfacf) continue;
    if (size < (thin == 0xfeedfacf ? 32u : 28u)) return {Kind::truncated, {}};
    return {Kind::machO, {{word(data + 4), word(data + 8) & 0x00ffffff}}};
  }
  return header;
}

std::string nameOf(const Slice& slice) {
  switch (slice.cpuType) {
    case 0x01000007:
      return "x86_64";
    case 0x0100000c:
      return slice.cpuSubtype == 2 ? "arm64e" : "arm64";
    case 7:
      return "i386";
    case 12:
      return "arm";
    case 18:
      return "ppc";
    case 0x01000012:
      return "ppc64";
  }
  return "CPU type " + std::to_string(slice.cpuType);
}

// "holds x86_64 code", "holds x86_64 and arm64 code", "holds i386, arm and ppc code"
std::string holdings(const Header& header) {
  std::string text = "holds ";
  for (std::size_t i = 0; i < header.slices.size(); ++i) {
    if (i > 0) text += i + 1 == header.slices.size() ? " and " : ", ";
    text += nameOf(header.slices[i]);
  }
  return text + " code";
}

void checkDecision(const LibraryDecision& decision, const Header& header, Architecture running) {
  require(decision.verdict == LibraryVerdict::loadHere || decision.verdict == LibraryVerdict::rerunAsX86_64 ||
          decision.verdict == LibraryVerdict::refuse);
  require(decision.verdict != LibraryVerdict::rerunAsX86_64 || running == Architecture::arm64);
  switch (header.kind) {
    case Kind::notMachO:
      require(decision.verdict == LibraryVerdict::refuse && decision.description == "is not a Mach-O file");
      return;
    case Kind::truncated:
      require(decision.verdict == LibraryVerdict::refuse && decision.description == "has a truncated Mach-O header");
      return;
    case Kind::machO:
      break;
  }
  std::string expected = holdings(header);
  if (decision.verdict == LibraryVerdict::refuse)
    expected += running == Architecture::arm64 ? ", and the launcher runs as arm64 or x86_64"
                                               : ", and the launcher runs as x86_64";
  require(decision.description == expected);
}

bool sameDecision(const LibraryDecision& a, const LibraryDecision& b) {
  return a.verdict == b.verdict && a.description == b.description;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Its bytes past what the launcher reads from the file poisoned.
  const fuzz_support::GuardedInput input(data, size, libraryHeadBytes);
  const std::string_view given = input.bytes();

  const Header header = readHeader(data, size);
  const std::string_view head(reinterpret_cast<const char*>(data), std::min(size, libraryHeadBytes));
  for (const Architecture running : {Architecture::arm64, Architecture::x86_64}) {
    const LibraryDecision decision = lumivarde::decideLibraryArchitecture(given, running);
    checkDecision(decision, header, running);
    require(lumivarde::holdsCodeFor(given, running) == (decision.verdict == LibraryVerdict::loadHere));
    if (input.beyond() > 0) require(sameDecision(lumivarde::decideLibraryArchitecture(head, running), decision));
  }
  return 0;
}

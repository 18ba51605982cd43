// The Mach-O reader of cmake/MachO.cmake, run as CMake runs it, on small
// hand-made headers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run_process.h"

namespace {

using Bytes = std::string;

constexpr std::uint32_t x86_64 = 0x01000007, arm64 = 0x0100000c;
constexpr std::uint32_t buildVersion = 0x32, versionMinMacos = 0x24, loadDylib = 0xc;
constexpr std::uint32_t macos = 1, ios = 2;

Bytes le32(std::uint32_t v) {
  return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}
Bytes be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}
std::uint32_t version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch = 0) {
  return major << 16 | minor << 8 | patch;
}

Bytes command(std::uint32_t cmd, const Bytes& body) { return le32(cmd) + le32(8 + body.size()) + body; }
Bytes buildVersionFor(std::uint32_t platform, std::uint32_t minos) {
  return command(buildVersion, le32(platform) + le32(minos) + le32(minos) + le32(0));
}

// A thin 64-bit image; `declared` load commands are claimed (default: all).
Bytes thin(std::uint32_t cputype, const std::vector<Bytes>& commands, int declared = -1) {
  Bytes all;
  for (const Bytes& c : commands) all += c;
  return le32(0xfeedfacf) + le32(cputype) + le32(3) + le32(2) +
         le32(declared < 0 ? commands.size() : static_cast<std::uint32_t>(declared)) + le32(all.size()) +
         le32(0) + le32(0) + all;
}

// A universal file with each slice at a 4096-byte boundary.
Bytes universal(const std::vector<std::pair<std::uint32_t, Bytes>>& slices) {
  Bytes file = be32(0xcafebabe) + be32(slices.size());
  std::uint32_t offset = 4096;
  for (const auto& [cputype, image] : slices) {
    file += be32(cputype) + be32(3) + be32(offset) + be32(image.size()) + be32(12);
    offset += 4096;
  }
  for (const auto& slice : slices) {
    file.resize((file.size() + 4095) / 4096 * 4096, '\0');
    file += slice.second;
  }
  return file;
}

// CMake wraps long messages: the text with every run of white space made one space.
std::string flattened(const std::string& text) {
  std::string flat;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space || (!flat.empty() && flat.back() != ' ')) flat += space ? ' ' : c;
  }
  return flat;
}

testing_support::RunResult readMachO(const testing_support::TempDir& dir, const Bytes& bytes,
                                     const std::vector<std::string>& options = {}) {
  testing_support::writeFile(dir.file("binary"), bytes);
  testing_support::RunRequest run;
  run.args = {LUMIVARDE_CMAKE, "-DFILE=" + dir.file("binary")};
  run.args.insert(run.args.end(), options.begin(), options.end());
  run.args.insert(run.args.end(), {"-P", LUMIVARDE_MACHO_MODULE});
  return testing_support::runProgram(run);
}

TEST(MachOReader, ReadsArchitecturesAndMinimumSystem) {
  const Bytes eleven = thin(x86_64, {command(loadDylib, Bytes(16, '\0')), buildVersionFor(macos, version(11, 0))});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string said;  // the line the reader prints
  } cases[] = {
      {"build version", eleven, "archs=x86_64 minos=11.0"},
      {"older load command", thin(x86_64, {command(versionMinMacos, le32(version(10, 15, 4)) + le32(0))}),
       "archs=x86_64 minos=10.15.4"},
      {"another platform's build version", thin(x86_64, {buildVersionFor(ios, version(14, 0))}),
       "archs=x86_64 minos="},
      {"no version at all", thin(x86_64, {}), "archs=x86_64 minos="},
      {"arm64 alone", thin(arm64, {buildVersionFor(macos, version(12, 0))}), "archs=arm64 minos="},
      {"universal, x86_64 second",
       universal({{arm64, thin(arm64, {buildVersionFor(macos, version(12, 0))})}, {x86_64, eleven}}),
       "archs=arm64,x86_64 minos=11.0"},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = readMachO(dir, c.bytes);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, c.said + "\n");
  }
}

TEST(MachOReader, FailsOnWhatIsNotAsExpected) {
  const Bytes eleven = thin(x86_64, {buildVersionFor(macos, version(11, 0))});
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> options;
    std::string reason;
  } cases[] = {
      {"an ELF file", "\x7f" "ELF\x02\x01\x01" + Bytes(57, '\0'), {}, "not a Mach-O file"},
      {"an empty file", "", {}, "not a Mach-O file"},
      {"more commands declared than there are", thin(x86_64, {buildVersionFor(macos, version(11, 0))}, 2), {},
       "truncated load commands"},
      {"another architecture", thin(arm64, {}), {"-DEXPECT_ARCHS=x86_64"}, "built for arm64, expected x86_64"},
      {"a newer system", thin(x86_64, {buildVersionFor(macos, version(13, 0))}), {"-DEXPECT_MINOS=11.0"},
       "minimum macOS '13.0', expected 11.0"},
      {"the expected file passes", eleven, {"-DEXPECT_ARCHS=x86_64", "-DEXPECT_MINOS=11.0"}, ""},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = readMachO(dir, c.bytes, c.options);
    if (c.reason.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
    } else {
      EXPECT_NE(result.exitCode, 0);
      EXPECT_NE(flattened(result.err).find(c.reason), std::string::npos) << result.err;
    }
  }
}

// The configure check on the node to bundle.
TEST(MachOReader, RequiresX86_64CodeOfTheNodeToBundle) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string failure;  // empty: accepted
  } cases[] = {
      {"x86_64", thin(x86_64, {}), ""},
      {"universal with x86_64", universal({{arm64, thin(arm64, {})}, {x86_64, thin(x86_64, {})}}), ""},
      {"arm64", thin(arm64, {}), "is built for arm64, not x86_64"},
      {"a Linux node", "\x7f" "ELF\x02\x01\x01" + Bytes(57, '\0'), "not a Mach-O file"},
  };
  testing_support::TempDir dir;
  testing_support::writeFile(dir.file("check.cmake"), std::string("include(") + LUMIVARDE_MACHO_MODULE +
                                                          ")\nlumivarde_require_x86_64(${FILE} LUMIVARDE_NODE)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::writeFile(dir.file("node"), c.bytes);
    testing_support::RunRequest run;
    run.args = {LUMIVARDE_CMAKE, "-DFILE=" + dir.file("node"), "-P", dir.file("check.cmake")};
    const auto result = testing_support::runProgram(run);
    if (c.failure.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
    } else {
      EXPECT_NE(result.exitCode, 0);
      EXPECT_NE(flattened(result.err).find("LUMIVARDE_NODE " + dir.file("node")), std::string::npos) << result.err;
      EXPECT_NE(flattened(result.err).find(c.failure), std::string::npos) << result.err;
    }
  }
  testing_support::RunRequest missing;
  missing.args = {LUMIVARDE_CMAKE, "-DFILE=" + dir.file("absent"), "-P", dir.file("check.cmake")};
  const auto result = testing_support::runProgram(missing);
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.err.find("no such file"), std::string::npos) << result.err;
}

}  // namespace

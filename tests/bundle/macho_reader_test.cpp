// The Mach-O reader of cmake/MachO.cmake, run as CMake runs it, on small
// hand-made headers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macho_bytes.h"
#include "run_process.h"

namespace {

using namespace macho_bytes;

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
      {"a newer system than the oldest allowed", thin(x86_64, {buildVersionFor(macos, version(13, 5))}),
       {"-DMAX_MINOS=11.0"}, "minimum macOS '13.5', expected 11.0 or older"},
      {"no system where one is required", thin(x86_64, {}), {"-DMAX_MINOS=11.0"},
       "minimum macOS '', expected 11.0 or older"},
      {"an older system than the oldest allowed passes",
       thin(x86_64, {command(versionMinMacos, le32(version(10, 15)) + le32(0))}), {"-DMAX_MINOS=11.0"}, ""},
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

// The configure check on the node to bundle, with and without the oldest
// macOS the bundle runs on.
TEST(MachOReader, RequiresX86_64CodeOfTheNodeToBundle) {
  const Bytes forMacos11 = thin(x86_64, {buildVersionFor(macos, version(11, 0))});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string oldest;   // the third argument; empty: none
    std::string failure;  // empty: accepted
  } cases[] = {
      {"x86_64", thin(x86_64, {}), "", ""},
      {"universal with x86_64", universal({{arm64, thin(arm64, {})}, {x86_64, thin(x86_64, {})}}), "", ""},
      {"arm64", thin(arm64, {}), "", "is built for arm64, not x86_64"},
      {"a Linux node", "\x7f" "ELF\x02\x01\x01" + Bytes(57, '\0'), "", "not a Mach-O file"},
      {"for the oldest macOS", forMacos11, "11.0", ""},
      {"for an older macOS", thin(x86_64, {buildVersionFor(macos, version(10, 15))}), "11.0", ""},
      {"for a newer macOS, as Node.js 24 is", thin(x86_64, {buildVersionFor(macos, version(13, 5))}), "11.0",
       "needs macOS 13.5; the bundle runs on macOS 11.0"},
      {"universal, x86_64 for a newer macOS",
       universal({{arm64, thin(arm64, {buildVersionFor(macos, version(11, 0))})},
                  {x86_64, thin(x86_64, {buildVersionFor(macos, version(12, 0))})}}),
       "11.0", "needs macOS 12.0"},
      {"no minimum macOS", thin(x86_64, {}), "11.0", "names no minimum macOS for its x86_64 code"},
  };
  testing_support::TempDir dir;
  testing_support::writeFile(dir.file("check.cmake"),
                             std::string("include(") + LUMIVARDE_MACHO_MODULE +
                                 ")\nlumivarde_require_x86_64(${FILE} LUMIVARDE_NODE ${OLDEST})\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::writeFile(dir.file("node"), c.bytes);
    testing_support::RunRequest run;
    run.args = {LUMIVARDE_CMAKE, "-DFILE=" + dir.file("node"), "-DOLDEST=" + c.oldest, "-P", dir.file("check.cmake")};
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

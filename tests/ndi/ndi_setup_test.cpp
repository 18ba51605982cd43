// Set-up of `Lumivarde --ndi`: each way the runtime binding can fail, what it
// tears down, and what the stand-in runtime receives when it succeeds.

#include <gtest/gtest.h>

#include <sstream>

#include "ndi_run.h"
#include "test_platform.h"

namespace ndi_test {
namespace {

struct SetupFailure {
  const char* title;
  std::string library;
  std::vector<std::string> environment;
  std::vector<std::string> expectedMessages;  // any one of them
  std::vector<std::string> expectedSequence;
};

std::string findMessage(const std::string& library, const std::string& symbol) {
  return "find " + symbol + " in the Mac NDI Runtime: " + loaderSymbolError(library, symbol);
}

std::vector<SetupFailure> setupFailures(const std::string& missingLibrary) {
  const std::vector<std::string> closedUntouched = {"load", "unload via=close"};
  const std::vector<std::string> initializeOnly = {"load", "initialize", "unload via=close"};
  return {
      {"missing library",
       missingLibrary,
       {},
       {"load the Mac NDI Runtime: " + loaderOpenError(missingLibrary)},
       {}},
      {"no NDIlib_initialize",
       NDI_STANDIN_NO_INITIALIZE,
       {},
       {findMessage(NDI_STANDIN_NO_INITIALIZE, "NDIlib_initialize")},
       closedUntouched},
      {"no NDIlib_destroy",
       NDI_STANDIN_NO_DESTROY,
       {},
       {findMessage(NDI_STANDIN_NO_DESTROY, "NDIlib_destroy")},
       closedUntouched},
      {"no NDIlib_send_create",
       NDI_STANDIN_NO_SEND_CREATE,
       {},
       {findMessage(NDI_STANDIN_NO_SEND_CREATE, "NDIlib_send_create")},
       closedUntouched},
      {"no NDIlib_send_destroy",
       NDI_STANDIN_NO_SEND_DESTROY,
       {},
       {findMessage(NDI_STANDIN_NO_SEND_DESTROY, "NDIlib_send_destroy")},
       closedUntouched},
      {"no NDIlib_send_send_video_v2",
       NDI_STANDIN_NO_SEND_VIDEO,
       {},
       {findMessage(NDI_STANDIN_NO_SEND_VIDEO, "NDIlib_send_send_video_v2")},
       closedUntouched},
      {"two names missing",
       NDI_STANDIN_NO_CREATE_OR_VIDEO,
       {},
       {findMessage(NDI_STANDIN_NO_CREATE_OR_VIDEO, "NDIlib_send_create"),
        findMessage(NDI_STANDIN_NO_CREATE_OR_VIDEO, "NDIlib_send_send_video_v2")},
       closedUntouched},
      // Bound at once, it fails to load and none of its code runs; bound
      // lazily, it would load and kill the launcher in the loader.
      {"a function it calls defined nowhere",
       NDI_STANDIN_UNRESOLVED,
       {},
       {"load the Mac NDI Runtime: " + loaderOpenError(NDI_STANDIN_UNRESOLVED)},
       {}},
      {"initialize returns false",
       NDI_STANDIN,
       {"NDI_STANDIN_INIT=fail"},
       {"the Mac NDI Runtime could not initialize"},
       initializeOnly},
      {"initialize returns 0x100",
       NDI_STANDIN,
       {"NDI_STANDIN_INIT=high"},
       {"the Mac NDI Runtime could not initialize"},
       initializeOnly},
      {"create returns 0",
       NDI_STANDIN,
       {"NDI_STANDIN_CREATE=fail"},
       {"could not create the Mac NDI source"},
       {"load", "initialize", "create", "destroy", "unload via=close"}},
  };
}

TEST(NdiSetup, EachFailureReportsOneLineAndUndoesExactlyWhatWasDone) {
  testing_support::TempDir scratch;
  for (const SetupFailure& failure : setupFailures(scratch.file("no-such-runtime.dylib"))) {
    SCOPED_TRACE(failure.title);
    SenderSetup setup;
    setup.library = failure.library;
    setup.environment = failure.environment;
    const SenderRun run = runSender(setup);

    EXPECT_EQ(run.process.exitCode, 1);
    EXPECT_EQ(run.process.out, "") << "no READY before a sender exists";
    ASSERT_FALSE(run.process.err.empty());
    const std::string message = run.process.err.substr(0, run.process.err.size() - 1);
    EXPECT_EQ(run.process.err.back(), '\n');
    const bool expected =
        std::find(failure.expectedMessages.begin(), failure.expectedMessages.end(), message) !=
        failure.expectedMessages.end();
    EXPECT_TRUE(expected) << "got: " << message << "\nexpected: " << failure.expectedMessages[0];
    EXPECT_EQ(run.sequence(), failure.expectedSequence);
    for (const Call& call : run.calls) EXPECT_NE(call.name, "bad") << call.line;
  }
}

// A runtime opens files of its own as it loads. The launcher, started with
// a standard stream closed, must have put the null device there first, or
// the runtime's file takes that number, and READY or the frames read go
// through the runtime's descriptor.
TEST(NdiSetup, AClosedStandardStreamNeverBecomesTheRuntimesFile) {
  const struct {
    const char* title;
    const char* closed;
    std::string out;
  } cases[] = {
      {"standard input closed", "0", "READY\n"},
      {"standard output closed", "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testing_support::TempDir scratch;
    const std::string ownFile = scratch.file("runtime-state");
    const std::string content = "the runtime's own state\n";
    testing_support::writeFile(ownFile, content);
    SenderSetup setup;
    setup.wrapper = {ALTERED_START, "--close", c.closed, "--"};
    setup.environment = {"NDI_STANDIN_OWN_FILE=" + ownFile};
    const SenderRun run = runSender(setup);

    EXPECT_EQ(run.process.out, c.out);
    expectCleanRunWithoutOutput(run);
    EXPECT_EQ(testing_support::readFile(ownFile), content) << "written through the runtime's descriptor";
    const Call* unload = run.find("unload");
    ASSERT_NE(unload, nullptr);
    EXPECT_EQ(unload->number("own_file_offset"), 0) << "read or written through the runtime's descriptor";
  }
}

TEST(NdiSetup, LoaderTextIsPassedOnUnchanged) {
  // The loader names the path it could not open; nothing is resolved first.
  testing_support::TempDir scratch;
  const std::string relative = "./not here/libndi.dylib";
  SenderSetup setup;
  setup.library = relative;
  const SenderRun run = runSender(setup);
  EXPECT_EQ(run.process.err, "load the Mac NDI Runtime: " + loaderOpenError(relative) + "\n");
  EXPECT_NE(run.process.err.find(relative), std::string::npos);
}

TEST(NdiSetup, SenderSettingsCarryTheNameAndNothingElse) {
  const struct {
    std::string name;
    std::string logged;
  } cases[] = {
      {"Lumivarde Studio A", "\"Lumivarde\\x20Studio\\x20A\""},
      {"", "\"\""},  // a lone zero byte, never a null name
      {"Caf\xc3\xa9 \"2\"", "\"Caf\\xc3\\xa9\\x20\\x222\\x22\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderSetup setup;
    setup.sourceName = c.name;
    const SenderRun run = runSender(setup);
    expectCleanRun(run);
    const Call* create = run.find("create");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->line.substr(0, create->line.find(" address_space_kb=")),
              "create name=" + c.logged + " groups=0 clockVideo=0 clockAudio=0 reserved=0 result=sender");
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define LUMIVARDE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMIVARDE_ASAN 1
#endif
#endif

TEST(NdiSetup, FrameBuffersThatCannotBeHadAreOneLineAndStatusOne) {
  if (!testing_support::canLimitAddressSpace())
    GTEST_SKIP() << "needs prlimit and an enforced address-space limit";
#if defined(LUMIVARDE_ASAN)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#else
  // How much address space the launcher holds once the sender exists; the
  // three frame buffers (24 MiB) do not fit in 12 MiB more.
  const SenderRun unlimited = runSender(SenderSetup{});
  expectCleanRun(unlimited);
  const Call* create = unlimited.find("create");
  ASSERT_NE(create, nullptr);
  const std::int64_t limit = create->number("address_space_kb") * 1024 + (std::int64_t{12} << 20);

  SenderSetup setup;
  setup.wrapper = {"/usr/bin/prlimit", "--as=" + std::to_string(limit), "--"};
  const SenderRun run = runSender(setup);

  EXPECT_EQ(run.process.exitCode, 1) << "signal " << run.process.signal;
  EXPECT_EQ(run.process.out, "") << "no READY without frame buffers";
  // The stand-in sums up at its destroy; every other line is the launcher's.
  std::vector<std::string> launcherLines;
  std::istringstream lines(run.process.err);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("ndi stand-in: ")) launcherLines.push_back(line);
  EXPECT_EQ(launcherLines, std::vector<std::string>{"allocate the frame buffers: mmap: cannot allocate memory"})
      << run.process.err;
  EXPECT_EQ(run.sequence(), (std::vector<std::string>{"load", "initialize", "create", "send_destroy", "destroy",
                                                      "unload via=close"}));
  for (const Call& call : run.calls) EXPECT_NE(call.name, "bad") << call.line;
#endif
}

}  // namespace
}  // namespace ndi_test

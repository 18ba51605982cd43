// What a normal start shows, checked in a real browser: the real launcher
// and its sample desk run in a sandbox, the window they open is headless
// Chromium (tests/browser/headless-window), and the page it loaded must be
// the desk's page showing this build's version.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.h"
#include "sandbox.h"
#include "version.h"

namespace {

using testing_support::RunRequest;
using testing_support::RunResult;
using testing_support::TempDir;
namespace fs = std::filesystem;

const std::string url = "http://127.0.0.1:4387";
const std::string chromium = "/usr/bin/chromium";
const std::string systemChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The text between the first `open` and the next `close`; empty when absent.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const std::size_t end = text.find(close, start + open.size());
  return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

// What the body shows: its markup without the tags.
std::string bodyText(const std::string& dom) {
  std::string body = between(dom, "<body", "</body>"), text;
  bool inTag = true;  // still inside the <body ...> tag itself
  for (char c : body) {
    if (c == '<') inTag = true;
    else if (c == '>') inTag = false;
    else if (!inTag) text += c;
  }
  return text;
}

// Whether `version` stands in `text` as a whole version number, not as part
// of a longer one.
bool showsVersion(const std::string& text, const std::string& version) {
  const std::string escaped = std::regex_replace(version, std::regex(R"(\.)"), R"(\.)");
  return std::regex_search(text, std::regex("(^|[^0-9.])" + escaped + "(?![0-9]|\\.[0-9])"));
}

struct BrowserCase {
  const char* title;
  bool chromeInHome;  // else the window goes through /usr/bin/open, the main job's stand-in
};

const BrowserCase cases[] = {
    {"Google Chrome in the home folder", true},
    {"the system opener", false},
};

TEST(DeskInBrowserTest, TheWindowOfANormalStartShowsTheDeskPageAndVersion) {
  LUMIVARDE_REQUIRE_SANDBOX();
  if (!fs::exists(chromium)) GTEST_SKIP() << "no Chromium at " << chromium << " (scripts/test.sh installs it)";
  if (fs::exists(systemChrome)) GTEST_SKIP() << "this machine has " << systemChrome;
  const std::string version(lumivarde::launcherVersion);

  for (const BrowserCase& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    const std::string home = tmp.file("home"), out = tmp.file("browser"), records = tmp.file("records");
    const std::string temporary = tmp.file("tmp"), messages = tmp.file("messages");
    for (const std::string& dir : {home, out, records, temporary}) fs::create_directories(dir);
    const std::string window = tmp.file("headless-window");
    fs::copy_file(std::string(LUMIVARDE_SOURCE_DIR) + "/tests/browser/headless-window", window);
    fs::permissions(window, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    testing_support::SandboxOptions options;
    options.recordDir = records;
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home,
                                            "TMPDIR=" + temporary, "LUMIVARDE_TEST_BROWSER_OUT=" + out};
    if (c.chromeInHome) {
      const std::string chrome = home + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
      fs::create_directories(fs::path(chrome).parent_path());
      fs::copy_file(window, chrome);
    } else {
      options.usrBinStandins = {"osascript"};
      options.usrBinFiles["open"] = std::string(LUMIVARDE_SOURCE_DIR) + "/scripts/main-job-standins/open";
      environment.push_back("LUMIVARDE_STANDIN_BROWSER=" + window);
      environment.push_back("LUMIVARDE_STANDIN_MESSAGES=" + messages);
    }

    RunRequest start;
    start.args = {LUMIVARDE_LAUNCHER};
    start.environment = environment;
    start.timeLimit = std::chrono::seconds(30);
    // The launcher leaves the browser running; the desk has to serve it
    // until it is done, so the sandbox stays up until then.
    RunRequest waitForBrowser;
    waitForBrowser.args = {"/bin/sh", "-c", "until [ -e \"$1\" ]; do sleep 0.1; done", "sh", out + "/status"};
    waitForBrowser.timeLimit = std::chrono::seconds(90);

    const testing_support::SandboxRun run = testing_support::runStepsInSandbox({start, waitForBrowser}, options);

    ASSERT_EQ(run.steps.size(), 2u);
    EXPECT_EQ(run.steps[0].exitCode, 0) << run.steps[0].err;
    EXPECT_EQ(run.steps[0].err, "");
    ASSERT_FALSE(run.steps[1].timedOut) << "the browser never finished; its log:\n"
                                        << testing_support::readFile(out + "/chromium.log");
    ASSERT_EQ(testing_support::readFile(out + "/status"), "0\n")
        << testing_support::readFile(out + "/chromium.log");

    const std::vector<std::string> args = lines(testing_support::readFile(out + "/args"));
    const std::string dom = testing_support::readFile(out + "/dom.html");
    EXPECT_EQ(between(dom, "<title>", "</title>"), "Lumivarde") << dom;
    EXPECT_TRUE(showsVersion(bodyText(dom), version)) << "no " << version << " on the page:\n" << dom;
    EXPECT_TRUE(testing_support::recordedCalls(records, "osascript").empty()) << "an alert was shown";

    if (c.chromeInHome) {
      EXPECT_EQ(args, std::vector<std::string>{"--app=" + url});
      EXPECT_TRUE(testing_support::recordedCalls(records, "open").empty());
    } else {
      EXPECT_EQ(args.at(0), "--app=" + url);
      // A throwaway profile in the temporary folder, never one in the home folder.
      const std::string profileSwitch = "--user-data-dir=" + temporary + "/lumivarde-browser-";
      EXPECT_EQ(std::count_if(args.begin(), args.end(),
                              [&](const std::string& a) { return a.starts_with(profileSwitch); }),
                1)
          << testing_support::readFile(out + "/args");
      EXPECT_EQ(testing_support::readFile(messages), "Lumivarde desk: " + url + "\n");
    }
  }
}

}  // namespace

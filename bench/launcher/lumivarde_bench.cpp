// Every figure of the launcher against its floor, measured in one run with
// interleaved rounds: the NDI sender against a bare reader, the starts
// against bare programs that do the same job. Runs itself in a sandbox (a
// network namespace of its own, the recorder as /usr/bin/open and
// osascript), so that port 4387 and the opener belong to the benchmark.
//
//   lumivarde_bench            (bench/run.sh builds and runs it)

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>

#include "bench_figures.h"
#include "sandbox.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--inside") == 0) {
    std::printf("Lumivarde benchmark: launcher | floor | ratio min/median/max | target\n"
                "(times are median (least-most) over the rounds)\n\n");
    bench::printNdiFigures();
    bench::printStartFigures();
    return 0;
  }
  if (const auto why = testing_support::sandboxUnavailableReason()) {
    std::fprintf(stderr, "lumivarde_bench: no sandbox here: %s\n", why->c_str());
    return 1;
  }
  std::printf("running in a private network namespace; this takes four minutes or more\n");
  std::fflush(stdout);
  testing_support::RunRequest inside;
  inside.args = {"/proc/self/exe", "--inside"};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) inside.args[0] = std::string(self, static_cast<std::size_t>(n));
  inside.timeLimit = std::chrono::minutes(20);
  const testing_support::RunResult result = testing_support::runInSandbox(inside, {});
  std::fputs(result.out.c_str(), stdout);
  std::fputs(result.err.c_str(), stderr);
  return result.exitCode == 0 ? 0 : 1;
}

// How long one probe takes: refused by a closed port, and answered healthy.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "health_probe.h"
#include "script_server.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double microsecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

enum class Verdict { healthy, notHealthy };

double averageMicroseconds(const std::string& url, int rounds, Verdict expected) {
  auto start = SteadyClock::now();
  for (int i = 0; i < rounds; ++i) {
    if (lumivarde::readHealth(url).healthy != (expected == Verdict::healthy)) std::fprintf(stderr, "unexpected verdict\n");
  }
  return microsecondsSince(start) / rounds;
}

}  // namespace

int main() {
  const int rounds = 200;
  testing_support::ScriptServer desk(
      testing_support::answer(200, testing_support::healthBody("Lumivarde", "1.6.0", "t")));
  const std::string refusing = "http://127.0.0.1:" + std::to_string(testing_support::closedPort());
  auto start = SteadyClock::now();
  lumivarde::readHealth(refusing);  // also sets up the client
  std::printf("first probe (client set-up included): %.0f us\n", microsecondsSince(start));
  double healthy = averageMicroseconds(desk.url(), rounds, Verdict::healthy);
  double refused = averageMicroseconds(refusing, rounds, Verdict::notHealthy);
  std::printf("probe, %d rounds: refused %.0f us, healthy %.0f us (healthy/refused %.1fx)\n", rounds, refused,
              healthy, healthy / refused);
  return 0;
}

/* Floor for the sender's 30 Hz grid: sleeps to each point of a
   33,333,333 ns grid on the monotonic clock for the given seconds and prints
   how late it woke after each grid point (the NDI stand-in reckons the same
   from the earliest send, having no grid of its own to compare with):
     wakes=N grid_slots=M grid_p50_us=.. grid_p99_us=.. grid_max_us=.. */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define PERIOD 33333333LL

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int ascending(const void* a, const void* b) {
  const long long x = *(const long long*)a, y = *(const long long*)b;
  return x < y ? -1 : x > y;
}

/* The smallest value with at least a share p of all values at or below it. */
static long long percentile(const long long* sorted, long n, double p) {
  long rank = (long)ceil(p * (double)n);
  if (rank < 1) rank = 1;
  if (rank > n) rank = n;
  return sorted[rank - 1];
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 30;
  const long count = (long)(seconds * 30);
  long long* wake = malloc(sizeof *wake * (size_t)(count > 0 ? count : 1));
  if (!wake || count < 1) return 1;
  const long long start = nowNs();
  for (long i = 0; i < count; ++i) {
    const long long at = start + (i + 1) * PERIOD;
    struct timespec due = {at / 1000000000LL, at % 1000000000LL};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
    }
    wake[i] = nowNs();
  }
  /* How late each wake came after its grid point. */
  for (long i = 0; i < count; ++i) wake[i] -= start + (i + 1) * PERIOD;
  qsort(wake, (size_t)count, sizeof *wake, ascending);
  printf("wakes=%ld grid_slots=%ld grid_p50_us=%.1f grid_p99_us=%.1f grid_max_us=%.1f\n", count, count,
         percentile(wake, count, 0.5) / 1000.0, percentile(wake, count, 0.99) / 1000.0,
         percentile(wake, count, 1.0) / 1000.0);
  return 0;
}

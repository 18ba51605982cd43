/* Feeds raw frames into a pipe on standard output as cheaply as Linux allows:
   one frame is built once and its pages are handed to the pipe with vmsplice
   for every frame, so the reader's copy is the only copy.

     vmsplice_producer <frames> [<frames per second>]

   Paced frames start on a fixed grid from the start; 0 or nothing means as
   fast as the reader takes them. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { frameBytes = 1920 * 1080 * 4 };

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vmsplice_producer <frames> [<fps>]\n");
    return 2;
  }
  const long frames = atol(argv[1]);
  const double fps = argc > 2 ? atof(argv[2]) : 0;
  signal(SIGPIPE, SIG_IGN);
  unsigned char* frame = aligned_alloc(4096, (frameBytes + 4095) / 4096 * 4096);
  if (!frame) return 1;
  for (size_t i = 0; i < frameBytes; ++i) frame[i] = (unsigned char)(i * 7 + 1);

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long f = 0; f < frames; ++f) {
    if (fps > 0) {
      const long long at = (long long)start.tv_sec * 1000000000LL + start.tv_nsec + (long long)(f * 1e9 / fps);
      struct timespec due = {at / 1000000000LL, at % 1000000000LL};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
      }
    }
    struct iovec rest = {frame, frameBytes};
    while (rest.iov_len > 0) {
      ssize_t n = vmsplice(1, &rest, 1, 0);
      if (n > 0) {
        rest.iov_base = (unsigned char*)rest.iov_base + n;
        rest.iov_len -= (size_t)n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && errno == EPIPE ? 0 : 1;
      }
    }
  }
  return 0;
}

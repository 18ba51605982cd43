/* Drains standard input (a pipe, raised to 1 MiB as the readers do) into
   /dev/null with splice, touching no byte: with the producer in front it
   shows how fast frames can be fed at all. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int main(void) {
  (void)fcntl(0, F_SETPIPE_SZ, 1 << 20);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return 1;
  for (;;) {
    ssize_t n = splice(0, NULL, null, NULL, 1 << 20, SPLICE_F_MOVE);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 ? 0 : 1;
  }
}

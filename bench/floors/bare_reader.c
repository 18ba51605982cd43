/* Floor for the NDI sender's drain, CPU and memory: reads whole 1920x1080
   RGBA frames from standard input into three rotating 8 MiB buffers, with
   the same 1 MiB pipe as the sender, and writes READY as the sender does.
   It sends nothing and keeps no timer. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

enum { frameBytes = 1920 * 1080 * 4 };

int main(void) {
  (void)fcntl(0, F_SETPIPE_SZ, 1 << 20);
  /* Fresh pages on a 2 MiB boundary with huge pages advised, the cheapest
     way Linux offers to fill 24 MB. */
  const size_t hugePage = 2 << 20, bytes = 3 * (8 << 20);
  unsigned char* raw = mmap(NULL, bytes + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return 1;
  unsigned char* base = (unsigned char*)(((uintptr_t)raw + hugePage - 1) & ~(uintptr_t)(hugePage - 1));
  (void)madvise(base, bytes, MADV_HUGEPAGE);
  unsigned char* buffers[3] = {base, base + (8 << 20), base + (16 << 20)};
  (void)!write(1, "READY\n", 6);
  for (unsigned long frame = 0;; ++frame) {
    unsigned char* buffer = buffers[frame % 3];
    size_t filled = 0;
    while (filled < frameBytes) {
      ssize_t n = read(0, buffer + filled, frameBytes - filled);
      if (n > 0)
        filled += (size_t)n;
      else if (n < 0 && errno == EINTR)
        continue;
      else
        return 0;
    }
  }
}

#include "standin_platform.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace ndi_standin {

long peakRssKb() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss;  // KiB here
}

long addressSpaceKb() {
  long kb = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long pages = 0;
    if (std::fscanf(statm, "%ld", &pages) == 1) kb = pages * (sysconf(_SC_PAGESIZE) / 1024);
    std::fclose(statm);
  }
  return kb;
}

}  // namespace ndi_standin

#include "standin_platform.h"

#include <sys/resource.h>

namespace ndi_standin {

long peakRssKb() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss / 1024;  // bytes here
}

// No /proc; no test limits the address space here.
long addressSpaceKb() { return 0; }

}  // namespace ndi_standin

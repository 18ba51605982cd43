// Loaded as a dependency of the stand-in runtime and never unloaded: tells
// the stand-in, as it is unloaded, whether that is the launcher's dlclose or
// the process's exit.

#include <cstdlib>

extern "C" {
__attribute__((visibility("default"))) bool ndi_exit_watch_exiting = false;
}

namespace {

void markExiting() { ndi_exit_watch_exiting = true; }

// Registered after the loader's own exit handler, so it runs before the
// libraries still loaded at exit are finalised.
__attribute__((constructor)) void watch() { std::atexit(markExiting); }

}  // namespace

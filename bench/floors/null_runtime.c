/* An NDI runtime that does nothing: the five functions the sender binds,
   answering success, so that a benchmark of the sender measures the sender. */
#include <stdbool.h>

#define EXPORT __attribute__((visibility("default")))

static char sender;

EXPORT bool NDIlib_initialize(void) { return true; }
EXPORT void NDIlib_destroy(void) {}
EXPORT void* NDIlib_send_create(const void* options) { return options ? &sender : 0; }
EXPORT void NDIlib_send_destroy(void* handle) { (void)handle; }
EXPORT void NDIlib_send_send_video_v2(void* handle, const void* frame) {
  (void)handle;
  (void)frame;
}

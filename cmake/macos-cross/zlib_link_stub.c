/* Link stand-in for macOS's own /usr/lib/libz.1.dylib, which the SDK that
 * Zig carries does not include. The cross-build only links against it and
 * never runs the result, so the bodies do nothing; the names are those the
 * launcher calls, and a new one shows up as a link error here. */
#include <zlib.h>

int inflateInit2_(z_streamp s, int b, const char* v, int n) {
  (void)s; (void)b; (void)v; (void)n;
  return Z_VERSION_ERROR;
}
int inflate(z_streamp s, int flush) { (void)s; (void)flush; return Z_STREAM_ERROR; }
int inflateEnd(z_streamp s) { (void)s; return Z_STREAM_ERROR; }
int inflateReset(z_streamp s) { (void)s; return Z_STREAM_ERROR; }

// The floor for the launcher's start-up: a program that links the same
// libraries and prints the same line, doing nothing else.

#include <curl/curl.h>
#include <unistd.h>

int main(int argc, char**) {
  // Keep the libcurl dependency in the link without calling into it.
  if (argc < 0) curl_global_init(CURL_GLOBAL_DEFAULT);
  return write(1, "1.6.0\n", 6) == 6 ? 0 : 1;
}

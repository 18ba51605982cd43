// open-desk-probe URL: openDesk(URL), its failure on standard error and
// status 1, as the launcher's entry would report it.

#include <cstdio>

#include "desk_window.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: open-desk-probe URL\n");
    return 2;
  }
  if (lumivarde::Status failed = lumivarde::openDesk(argv[1])) {
    std::fprintf(stderr, "%s\n", failed->message.c_str());
    return 1;
  }
  return 0;
}

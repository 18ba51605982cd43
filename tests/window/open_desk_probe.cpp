// open-desk-probe URL: openDesk(URL), its failure on standard error and
// status 1, as the launcher's entry would report it.

#include <cstdio>

#include "child_process.h"
#include "desk_window.h"

int main(int argc, char** argv) {
  const lumivarde::GivenSignalMask given = lumivarde::GivenSignalMask::readAtEntry();
  if (argc != 2) {
    std::fprintf(stderr, "usage: open-desk-probe URL\n");
    return 2;
  }
  if (lumivarde::Status opened = lumivarde::openDesk(argv[1], given); !opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  return 0;
}

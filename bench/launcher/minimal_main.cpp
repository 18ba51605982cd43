// The floor for the launcher's start-up: a program that links the same
// libraries and prints the same line, doing nothing else.

#include <unistd.h>

#include <string>

int main(int argc, char**) {
  // Keep the C++ runtime in the link, as the launcher has it.
  const std::string line = argc >= 0 ? "1.6.0\n" : "";
  return write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

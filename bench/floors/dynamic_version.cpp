// Floor for `--version`: a dynamically linked C++ program that prints the
// same line, so it pays for loading the C++ runtime as the launcher does.

#include <unistd.h>

#include <string>

int main(int argc, char**) {
  // Keeps the C++ runtime in the link.
  const std::string line = argc >= 0 ? "1.6.0\n" : "";
  return write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

/* Floor for `--version`: a statically linked C program that prints the same
   line; nothing to load, so it is the cost of an exec and nothing more. */
#include <unistd.h>

int main(void) { return write(1, "1.6.0\n", 6) == 6 ? 0 : 1; }

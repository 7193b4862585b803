/* The pipe's reader: takes whatever is there in large reads and drops it. */
#include <unistd.h>

int main(void) {
  static char buffer[1 << 20];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

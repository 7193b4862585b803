/* C's stdio with a flush a line. */
#include <stdint.h>
#include <stdio.h>

int main(void) {
  uint32_t n = 0;
  for (;;) {
    ++n;
    printf("%d\n", (int32_t)n);
    fflush(stdout);
  }
}

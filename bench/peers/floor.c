/* The floor: one write call a line, the number formatted by hand, nothing else. */
#include <stdint.h>
#include <unistd.h>

int main(void) {
  uint32_t n = 0;
  for (;;) {
    ++n;
    char line[12];
    char* end = line + sizeof line;
    char* p = end;
    *--p = '\n';
    int32_t const value = (int32_t)n;
    uint32_t magnitude = value < 0 ? 0U - n : n;
    do {
      *--p = (char)('0' + magnitude % 10U);
      magnitude /= 10U;
    } while (magnitude != 0U);
    if (value < 0) *--p = '-';
    /* A failed write changes nothing, as in counter. */
    ssize_t const written = write(STDOUT_FILENO, p, (size_t)(end - p));
    (void)written;
  }
}

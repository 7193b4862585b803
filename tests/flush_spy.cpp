// Linked into the loop harness with --wrap=PeekMessageA: before every check of the queue, the
// line of the turn must already be in the output file, whole. Aborts the harness otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "windows_api.h"

extern "C" BOOL __real_PeekMessageA(LPMSG, HWND, UINT, UINT, UINT);

extern "C" BOOL __wrap_PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT first, UINT last, UINT remove) {
  struct stat out {};
  if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)) {
    char lastByte = 0;
    if (out.st_size == 0 || pread(STDOUT_FILENO, &lastByte, 1, out.st_size - 1) != 1 ||
        lastByte != '\n') {
      std::fputs("queue checked before the line was out\n", stderr);
      std::abort();
    }
  }
  return __real_PeekMessageA(lpMsg, hWnd, first, last, remove);
}

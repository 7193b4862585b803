#include "peek_spy.h"

// The test program links with --wrap=PeekMessageA: every call lands here first.
extern "C" BOOL __real_PeekMessageA(LPMSG, HWND, UINT, UINT, UINT);
extern "C" BOOL __wrap_PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT first, UINT last, UINT remove) {
  return PeekSeen(
      {hWnd, first, last, remove, __real_PeekMessageA(lpMsg, hWnd, first, last, remove)});
}

void InterceptPeeks() {}

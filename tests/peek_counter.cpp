#include "peek_counter.h"

#include "windows_api.h"

namespace {
int peekCalls = 0;
}  // namespace

int PeekCalls() { return peekCalls; }
void ResetPeekCalls() { peekCalls = 0; }

#ifdef _WIN32

// Every call of an imported function goes through its slot in the import address table, so
// pointing that slot at a counting wrapper counts the probe's calls into USER32.
extern "C" BOOL(WINAPI* importedPeekMessageA)(LPMSG, HWND, UINT, UINT,
                                              UINT) __asm__("__imp__PeekMessageA@20");

namespace {
BOOL(WINAPI* realPeekMessageA)(LPMSG, HWND, UINT, UINT, UINT) = nullptr;

BOOL WINAPI CountingPeekMessageA(LPMSG lpMsg, HWND hWnd, UINT first, UINT last, UINT remove) {
  ++peekCalls;
  return realPeekMessageA(lpMsg, hWnd, first, last, remove);
}
}  // namespace

void StartCountingPeeks() {
  if (realPeekMessageA != nullptr) {
    return;
  }
  realPeekMessageA = importedPeekMessageA;
  DWORD oldProtection = 0;
  VirtualProtect(&importedPeekMessageA, sizeof importedPeekMessageA, PAGE_READWRITE,
                 &oldProtection);
  importedPeekMessageA = CountingPeekMessageA;
  VirtualProtect(&importedPeekMessageA, sizeof importedPeekMessageA, oldProtection, &oldProtection);
}

#else

// The test program links with --wrap=PeekMessageA: every call lands here first.
extern "C" BOOL __real_PeekMessageA(LPMSG, HWND, UINT, UINT, UINT);
extern "C" BOOL __wrap_PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT first, UINT last, UINT remove) {
  ++peekCalls;
  return __real_PeekMessageA(lpMsg, hWnd, first, last, remove);
}

void StartCountingPeeks() {}

#endif

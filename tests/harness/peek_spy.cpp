#include "peek_spy.h"

namespace {
int peekCalls = 0;
PeekObserver peekObserver = nullptr;

BOOL Seen(const PeekCall& call) {
  ++peekCalls;
  if (peekObserver != nullptr) {
    peekObserver(call);
  }
  return call.answer;
}
}  // namespace

int PeekCalls() { return peekCalls; }
void ResetPeekCalls() { peekCalls = 0; }

#ifdef _WIN32

// Every call of an imported function goes through its slot in the import address table, so
// pointing that slot at a wrapper sees the probe's calls into USER32.
extern "C" BOOL(WINAPI* importedPeekMessageA)(LPMSG, HWND, UINT, UINT,
                                              UINT) __asm__("__imp__PeekMessageA@20");

namespace {
BOOL(WINAPI* realPeekMessageA)(LPMSG, HWND, UINT, UINT, UINT) = nullptr;

BOOL WINAPI SpyingPeekMessageA(LPMSG lpMsg, HWND hWnd, UINT first, UINT last, UINT remove) {
  return Seen({hWnd, first, last, remove, realPeekMessageA(lpMsg, hWnd, first, last, remove)});
}
}  // namespace

void* ReplaceImport(void* slot, void* replacement) {
  auto* const entry = static_cast<void**>(slot);
  void* const held = *entry;
  DWORD oldProtection = 0;
  VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &oldProtection);
  *entry = replacement;
  VirtualProtect(entry, sizeof *entry, oldProtection, &oldProtection);
  return held;
}

void SpyOnPeeks(PeekObserver observer) {
  peekObserver = observer;
  if (realPeekMessageA == nullptr) {
    realPeekMessageA = reinterpret_cast<decltype(realPeekMessageA)>(
        ReplaceImport(reinterpret_cast<void*>(&importedPeekMessageA),
                      reinterpret_cast<void*>(SpyingPeekMessageA)));
  }
}

#else

// The test program links with --wrap=PeekMessageA: every call lands here first.
extern "C" BOOL __real_PeekMessageA(LPMSG, HWND, UINT, UINT, UINT);
extern "C" BOOL __wrap_PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT first, UINT last, UINT remove) {
  return Seen({hWnd, first, last, remove, __real_PeekMessageA(lpMsg, hWnd, first, last, remove)});
}

void SpyOnPeeks(PeekObserver observer) { peekObserver = observer; }

#endif

#include "peek_spy.h"

// Every call of an imported function goes through its slot in the import address table, so
// pointing that slot at a wrapper sees the probe's calls into USER32.
extern "C" BOOL(WINAPI* importedPeekMessageA)(LPMSG, HWND, UINT, UINT,
                                              UINT) __asm__("__imp__PeekMessageA@20");

namespace {
BOOL(WINAPI* realPeekMessageA)(LPMSG, HWND, UINT, UINT, UINT) = nullptr;

BOOL WINAPI SpyingPeekMessageA(LPMSG lpMsg, HWND hWnd, UINT first, UINT last, UINT remove) {
  return PeekSeen({hWnd, first, last, remove, realPeekMessageA(lpMsg, hWnd, first, last, remove)});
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

void InterceptPeeks() {
  if (realPeekMessageA == nullptr) {
    realPeekMessageA = reinterpret_cast<decltype(realPeekMessageA)>(
        ReplaceImport(reinterpret_cast<void*>(&importedPeekMessageA),
                      reinterpret_cast<void*>(SpyingPeekMessageA)));
  }
}

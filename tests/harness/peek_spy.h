// Sees every PeekMessageA call made in this test program, on whichever PeekMessageA it runs: the
// tests' queue, or USER32's own.
#pragma once

#include "windows_api.h"

struct PeekCall {
  HWND hWnd;
  UINT first;
  UINT last;
  UINT remove;
  BOOL answer;
};
using PeekObserver = void (*)(const PeekCall&);

// From now on every call is counted and, after it returns, shown to observer (if any).
void SpyOnPeeks(PeekObserver observer = nullptr);
int PeekCalls();
void ResetPeekCalls();

// Each platform's side: puts PeekSeen in the way of every call (once), and hands it each call.
void InterceptPeeks();
BOOL PeekSeen(const PeekCall& call);

#ifdef _WIN32
// Points a slot of this program's import address table at `replacement`, so that every call of
// that import lands there; gives what the slot held.
void* ReplaceImport(void* slot, void* replacement);
#endif

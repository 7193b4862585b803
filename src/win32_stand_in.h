// A stand-in for the part of the Windows message-queue interface that the probe uses, for
// platforms that have no window-message queue. Names, types and values are Windows' own, so the
// probe reads the same on every platform.
#pragma once

#include <cstdint>

using UINT = unsigned int;
using BOOL = int;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using HWND = struct StandInWindow*;  // opaque: no window ever exists here

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
using LPMSG = MSG*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_NCRBUTTONDOWN = 0x00A4;
constexpr UINT WM_NCMBUTTONDOWN = 0x00A7;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_MBUTTONDOWN = 0x0207;

extern "C" {

// Looks for a message of the calling thread in [wMsgFilterMin, wMsgFilterMax] addressed to hWnd
// (null: any) and, with PM_REMOVE, takes it out of the queue. Returns FALSE when there is none.
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
}

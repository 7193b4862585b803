// What the tests need of the message queue beyond what the probe calls: posting to a thread, and
// messages that are not presses. USER32 has it all on Windows; elsewhere message_queue.cpp is a
// queue of the tests' own behind the same PeekMessageA, linked in place of the shipped stand-in.
#pragma once

#include "windows_api.h"

#ifndef _WIN32
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_MOUSEMOVE = 0x0200;

extern "C" {
// Appends a message with a null hwnd to a thread's queue. Only the calling thread's queue can be
// reached; another thread id, or a full queue, gives FALSE.
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
DWORD GetCurrentThreadId();
}
#endif

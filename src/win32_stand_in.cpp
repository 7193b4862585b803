#include "win32_stand_in.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <span>

namespace {

// Room for what tests post; a full queue refuses the post, as Windows does.
constexpr std::size_t queueCapacity = 64;

struct Queue {
  std::array<MSG, queueCapacity> messages;
  std::size_t count;
};

// Zero-initialised and trivially destructible: nothing runs at thread start or exit, and the
// program, which never posts, never touches more than the count.
thread_local Queue queue;

bool Matches(const MSG& msg, HWND hWnd, UINT first, UINT last) {
  bool const anyMessage = first == 0 && last == 0;
  return (hWnd == nullptr || msg.hwnd == hWnd) &&
         (anyMessage || (first <= msg.message && msg.message <= last));
}

// Finds the oldest waiting message that matches, copies it to msg and, with PM_REMOVE, takes it
// out of the queue.
bool PeekQueue(MSG& msg, HWND hWnd, UINT first, UINT last, UINT remove) {
  std::span<MSG> const waiting = std::span(queue.messages).first(queue.count);
  auto const found = std::find_if(waiting.begin(), waiting.end(), [&](const MSG& candidate) {
    return Matches(candidate, hWnd, first, last);
  });
  if (found == waiting.end()) {
    return false;
  }
  msg = *found;
  if ((remove & PM_REMOVE) != 0) {
    std::copy(std::next(found), waiting.end(), found);
    --queue.count;
  }
  return true;
}

}  // namespace

BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  // The program's every call finds the queue empty: that answer stays a load and a test, small
  // enough for the optimiser to fold the probe's checks into one.
  return queue.count != 0 && PeekQueue(*lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg)
             ? TRUE
             : FALSE;
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (idThread != GetCurrentThreadId() || queue.count == queueCapacity) {
    return FALSE;
  }
  queue.messages.at(queue.count++) = MSG{nullptr, Msg, wParam, lParam};
  return TRUE;
}

DWORD GetCurrentThreadId() {
  // Ids are handed out on first use; like Windows' they are never 0.
  static std::atomic<DWORD> nextId{1};
  thread_local DWORD const id = nextId++;
  return id;
}

// A per-thread message queue for the tests, behind the PeekMessageA that the probe calls: it
// takes the shipped stand-in's place in test programs, so that a test can put a press in front of
// the probe.
#include "message_queue.h"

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

thread_local Queue queue;

bool Matches(const MSG& msg, HWND hWnd, UINT first, UINT last) {
  bool const anyMessage = first == 0 && last == 0;
  return (hWnd == nullptr || msg.hwnd == hWnd) &&
         (anyMessage || (first <= msg.message && msg.message <= last));
}

}  // namespace

// Finds the oldest waiting message that matches (filter 0, 0: any), copies it to *lpMsg and,
// with PM_REMOVE, takes it out of the queue.
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  std::span<MSG> const waiting = std::span(queue.messages).first(queue.count);
  auto const found = std::find_if(waiting.begin(), waiting.end(), [&](const MSG& candidate) {
    return Matches(candidate, hWnd, wMsgFilterMin, wMsgFilterMax);
  });
  if (found == waiting.end()) {
    return FALSE;
  }
  *lpMsg = *found;
  if ((wRemoveMsg & PM_REMOVE) != 0) {
    std::copy(std::next(found), waiting.end(), found);
    --queue.count;
  }
  return TRUE;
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

/*
 * Counts the peeks each platform's wrapper reports and relays them to a single replaceable
 * observer.
 */
#include "peek_spy.h"

namespace {
int peekCalls = 0;
PeekObserver peekObserver = nullptr;
}  // namespace

int PeekCalls() { return peekCalls; }
void ResetPeekCalls() { peekCalls = 0; }

void SpyOnPeeks(PeekObserver observer) {
  // Set before interception starts, so the first call intercepted reaches it.
  peekObserver = observer;
  InterceptPeeks();
}

BOOL PeekSeen(const PeekCall& call) {
  ++peekCalls;
  if (peekObserver != nullptr) {
    peekObserver(call);
  }
  return call.answer;
}

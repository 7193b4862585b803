#include "input_probe.h"

#include "windows_api.h"

namespace {

// One check of the queue for a message in [first, last].
bool MessagePending(MSG& msg, UINT first, UINT last, bool removeMessage) {
  return PeekMessageA(&msg, nullptr, first, last, removeMessage ? PM_REMOVE : PM_NOREMOVE) != FALSE;
}

}  // namespace

bool UserInputPending(bool includeMiddleButton) {
  // Scratch for PeekMessageA to fill; nothing reads it, so nothing initialises it.
  MSG msg;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  auto const waiting = [&msg](UINT message) {
    return MessagePending(msg, message, message, false);
  };
  // One identifier a check, in this order, stopping at the first one waiting.
  return waiting(WM_KEYDOWN) || waiting(WM_SYSKEYDOWN) || waiting(WM_LBUTTONDOWN) ||
         waiting(WM_RBUTTONDOWN) || waiting(WM_NCLBUTTONDOWN) || waiting(WM_NCRBUTTONDOWN) ||
         (includeMiddleButton && (waiting(WM_MBUTTONDOWN) || waiting(WM_NCMBUTTONDOWN)));
}

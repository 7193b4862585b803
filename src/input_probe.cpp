#include "input_probe.h"

#include <array>

#include "windows_api.h"

namespace {

// One check of the queue for a message in [first, last].
bool MessagePending(MSG& msg, UINT first, UINT last, bool removeMessage) {
  return PeekMessageA(&msg, nullptr, first, last, removeMessage ? PM_REMOVE : PM_NOREMOVE) != FALSE;
}

}  // namespace

bool UserInputPending(bool includeMiddleButton) {
  // Checked in this order, one identifier a check, stopping at the first one waiting.
  constexpr std::array<UINT, 6> presses{WM_KEYDOWN,     WM_SYSKEYDOWN,    WM_LBUTTONDOWN,
                                        WM_RBUTTONDOWN, WM_NCLBUTTONDOWN, WM_NCRBUTTONDOWN};
  constexpr std::array<UINT, 2> middlePresses{WM_MBUTTONDOWN, WM_NCMBUTTONDOWN};

  // Scratch for PeekMessageA to fill; nothing reads it, so nothing initialises it.
  MSG msg;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (UINT const message : presses) {
    if (MessagePending(msg, message, message, false)) {
      return true;
    }
  }
  if (!includeMiddleButton) {
    return false;
  }
  for (UINT const message : middlePresses) {
    if (MessagePending(msg, message, message, false)) {
      return true;
    }
  }
  return false;
}

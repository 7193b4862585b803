#include "win32_stand_in.h"

// Nothing here can post to a thread, so no message is ever waiting: every check finds nothing,
// with no state to look at.
BOOL PeekMessageA(LPMSG /*lpMsg*/, HWND /*hWnd*/, UINT /*wMsgFilterMin*/, UINT /*wMsgFilterMax*/,
                  UINT /*wRemoveMsg*/) {
  return FALSE;
}

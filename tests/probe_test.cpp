// The probe and the queue it looks at. The same source runs on our stand-in and, under Wine, on
// USER32's own message queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "input_probe.h"
#include "message_queue.h"
#include "peek_spy.h"

namespace {

void Post(const std::vector<UINT>& messages) {
  for (UINT const message : messages) {
    ASSERT_NE(PostThreadMessageA(GetCurrentThreadId(), message, 0, 0), FALSE);
  }
}

// Empties the calling thread's queue and tells what was in it, oldest first.
std::vector<UINT> TakeAll() {
  std::vector<UINT> taken;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
    taken.push_back(msg.message);
  }
  return taken;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SpyOnPeeks();
    TakeAll();  // on Windows this also gives the thread its queue
  }
  void TearDown() override { TakeAll(); }
};

struct ProbeCase {
  const char* name;
  std::vector<UINT> waiting;
  bool includeMiddleButton;
  bool pending;
  int checks;
};

TEST_F(QueueTest, ProbeChecksInOrderStopsAtFirstPressAndTakesNothing) {
  const ProbeCase cases[] = {
      {"empty queue", {}, true, false, 8},
      {"empty queue, no middle button", {}, false, false, 6},
      {"key down", {WM_KEYDOWN}, true, true, 1},
      {"key down, no middle button", {WM_KEYDOWN}, false, true, 1},
      {"system key down", {WM_SYSKEYDOWN}, true, true, 2},
      {"left button", {WM_LBUTTONDOWN}, true, true, 3},
      {"right button", {WM_RBUTTONDOWN}, true, true, 4},
      {"non-client left button", {WM_NCLBUTTONDOWN}, true, true, 5},
      {"non-client right button", {WM_NCRBUTTONDOWN}, true, true, 6},
      {"middle button", {WM_MBUTTONDOWN}, true, true, 7},
      {"middle button, not asked for", {WM_MBUTTONDOWN}, false, false, 6},
      {"non-client middle button", {WM_NCMBUTTONDOWN}, true, true, 8},
      {"non-client middle button, not asked for", {WM_NCMBUTTONDOWN}, false, false, 6},
      {"key up", {WM_KEYUP}, true, false, 8},
      {"character", {WM_CHAR}, true, false, 8},
      {"mouse move", {WM_MOUSEMOVE}, true, false, 8},
      {"press behind ignored messages", {WM_KEYUP, WM_MOUSEMOVE, WM_RBUTTONDOWN}, true, true, 4},
      {"earlier check wins over queue order", {WM_NCMBUTTONDOWN, WM_SYSKEYDOWN}, true, true, 2},
      {"middle button beside a key down", {WM_MBUTTONDOWN, WM_KEYDOWN}, false, true, 1},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Post(c.waiting);
    // Nothing is taken, so a second call finds what the first one found.
    for (int call = 1; call <= 2; ++call) {
      SCOPED_TRACE(call == 1 ? "first call" : "second call");
      ResetPeekCalls();
      EXPECT_EQ(UserInputPending(c.includeMiddleButton), c.pending);
      EXPECT_EQ(PeekCalls(), c.checks);
    }
    EXPECT_EQ(TakeAll(), c.waiting);
  }
}

// Each check covers one identifier exactly: the neighbours of the checked ones are not presses.
TEST_F(QueueTest, ProbeIgnoresEveryIdentifierNextToTheChecked) {
  const std::vector<UINT> checked{WM_KEYDOWN,     WM_SYSKEYDOWN,    WM_LBUTTONDOWN,
                                  WM_RBUTTONDOWN, WM_NCLBUTTONDOWN, WM_NCRBUTTONDOWN,
                                  WM_MBUTTONDOWN, WM_NCMBUTTONDOWN};
  for (UINT const pressed : checked) {
    for (UINT const message : {pressed - 1, pressed + 1}) {
      if (std::find(checked.begin(), checked.end(), message) != checked.end()) {
        continue;
      }
      SCOPED_TRACE(message);
      Post({message});
      ResetPeekCalls();
      EXPECT_FALSE(UserInputPending(true));
      EXPECT_EQ(PeekCalls(), 8);
      EXPECT_EQ(TakeAll(), std::vector<UINT>{message});
    }
  }
}

// What the probe relies on of PeekMessageA, shown the same on the stand-in and on USER32.
TEST_F(QueueTest, PeekHonoursRangeAndRemoval) {
  Post({WM_KEYUP, WM_KEYDOWN, WM_CHAR, WM_KEYDOWN});
  MSG msg;

  EXPECT_EQ(PeekMessageA(&msg, nullptr, WM_SYSKEYDOWN, WM_SYSKEYDOWN, PM_NOREMOVE), FALSE);
  ASSERT_NE(PeekMessageA(&msg, nullptr, WM_KEYDOWN, WM_KEYDOWN, PM_NOREMOVE), FALSE);
  EXPECT_EQ(msg.message, WM_KEYDOWN);
  // The range is inclusive at both ends; the oldest message in it comes first.
  ASSERT_NE(PeekMessageA(&msg, nullptr, WM_KEYDOWN, WM_CHAR, PM_REMOVE), FALSE);
  EXPECT_EQ(msg.message, WM_KEYUP);
  ASSERT_NE(PeekMessageA(&msg, nullptr, WM_CHAR, WM_CHAR, PM_REMOVE), FALSE);
  EXPECT_EQ(msg.message, WM_CHAR);

  EXPECT_EQ(TakeAll(), (std::vector<UINT>{WM_KEYDOWN, WM_KEYDOWN}));
}

TEST_F(QueueTest, EachThreadSeesOnlyItsOwnQueue) {
  Post({WM_KEYDOWN});
  bool otherSawPress = true;
  DWORD otherThread = 0;
  std::thread([&] {
    otherSawPress = UserInputPending(true);
    otherThread = GetCurrentThreadId();
  }).join();
  EXPECT_FALSE(otherSawPress);
  EXPECT_NE(otherThread, GetCurrentThreadId());
  EXPECT_TRUE(UserInputPending(true));
  EXPECT_EQ(TakeAll(), std::vector<UINT>{WM_KEYDOWN});
}

}  // namespace

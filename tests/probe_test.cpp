// The probe and the queue it looks at. The same source runs on our stand-in and, under Wine, on
// USER32's own message queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "input_probe.h"
#include "message_queue.h"
#include "peek_spy.h"
#include "probe_order.h"

namespace {

void Post(const std::vector<UINT>& messages) {
  for (UINT const message : messages) {
    ASSERT_NE(PostThreadMessageA(GetCurrentThreadId(), message, 0, 0), FALSE);
  }
}

// Empties the calling thread's queue and tells what was in it, oldest first.
std::vector<UINT> TakeAll() {
  std::vector<UINT> taken;
  MSG msg{};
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

// How many checks the probe makes up to and with the one for `id`.
int ChecksTo(UINT id) {
  return static_cast<int>(std::find(probeOrder.begin(), probeOrder.end(), id) -
                          probeOrder.begin()) +
         1;
}
constexpr auto allChecks = static_cast<int>(probeOrder.size());
constexpr auto checksNoMiddle = static_cast<int>(checksWithoutMiddleButton);

struct ProbeCase {
  const char* name;
  std::vector<UINT> waiting;
  bool includeMiddleButton;
  bool pending;
  int checks;
};

TEST_F(QueueTest, ProbeChecksInOrderStopsAtFirstPressAndTakesNothing) {
  const ProbeCase cases[] = {
      {"empty queue", {}, true, false, allChecks},
      {"empty queue, no middle button", {}, false, false, checksNoMiddle},
      {"key down", {WM_KEYDOWN}, true, true, ChecksTo(WM_KEYDOWN)},
      {"key down, no middle button", {WM_KEYDOWN}, false, true, ChecksTo(WM_KEYDOWN)},
      {"system key down", {WM_SYSKEYDOWN}, true, true, ChecksTo(WM_SYSKEYDOWN)},
      {"left button", {WM_LBUTTONDOWN}, true, true, ChecksTo(WM_LBUTTONDOWN)},
      {"right button", {WM_RBUTTONDOWN}, true, true, ChecksTo(WM_RBUTTONDOWN)},
      {"non-client left button", {WM_NCLBUTTONDOWN}, true, true, ChecksTo(WM_NCLBUTTONDOWN)},
      {"non-client right button", {WM_NCRBUTTONDOWN}, true, true, ChecksTo(WM_NCRBUTTONDOWN)},
      {"middle button", {WM_MBUTTONDOWN}, true, true, ChecksTo(WM_MBUTTONDOWN)},
      {"middle button, not asked for", {WM_MBUTTONDOWN}, false, false, checksNoMiddle},
      {"non-client middle button", {WM_NCMBUTTONDOWN}, true, true, ChecksTo(WM_NCMBUTTONDOWN)},
      {"non-client middle button, not asked for", {WM_NCMBUTTONDOWN}, false, false, checksNoMiddle},
      {"key up", {WM_KEYUP}, true, false, allChecks},
      {"character", {WM_CHAR}, true, false, allChecks},
      {"mouse move", {WM_MOUSEMOVE}, true, false, allChecks},
      {"press behind ignored messages",
       {WM_KEYUP, WM_MOUSEMOVE, WM_RBUTTONDOWN},
       true,
       true,
       ChecksTo(WM_RBUTTONDOWN)},
      {"earlier check wins over queue order",
       {WM_NCMBUTTONDOWN, WM_SYSKEYDOWN},
       true,
       true,
       ChecksTo(WM_SYSKEYDOWN)},
      {"middle button beside a key down",
       {WM_MBUTTONDOWN, WM_KEYDOWN},
       false,
       true,
       ChecksTo(WM_KEYDOWN)},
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
  for (UINT const pressed : probeOrder) {
    for (UINT const message : {pressed - 1, pressed + 1}) {
      if (std::find(probeOrder.begin(), probeOrder.end(), message) != probeOrder.end()) {
        continue;
      }
      SCOPED_TRACE(message);
      Post({message});
      ResetPeekCalls();
      EXPECT_FALSE(UserInputPending(true));
      EXPECT_EQ(PeekCalls(), allChecks);
      EXPECT_EQ(TakeAll(), std::vector<UINT>{message});
    }
  }
}

std::vector<PeekCall> seen;
void Record(const PeekCall& call) { seen.push_back(call); }

// Its checks, on an empty queue, are one an identifier, in the order the tests expect, for any
// window, taking nothing; without the middle button, all but its two.
TEST_F(QueueTest, ProbeChecksEachIdentifierInItsOrder) {
  for (bool const middleButton : {true, false}) {
    SCOPED_TRACE(middleButton ? "middle button" : "no middle button");
    seen.clear();
    SpyOnPeeks(Record);
    EXPECT_FALSE(UserInputPending(middleButton));
    SpyOnPeeks();
    std::vector<UINT> checked;
    for (const PeekCall& call : seen) {
      EXPECT_EQ(call.first, call.last);
      EXPECT_EQ(call.hWnd, nullptr);
      EXPECT_EQ(call.remove, PM_NOREMOVE);
      checked.push_back(call.first);
    }
    std::size_t const expected = middleButton ? probeOrder.size() : checksWithoutMiddleButton;
    EXPECT_EQ(checked, std::vector<UINT>(probeOrder.begin(), probeOrder.begin() + expected));
  }
}

// What the probe relies on of PeekMessageA, shown the same on the stand-in and on USER32.
TEST_F(QueueTest, PeekHonoursRangeAndRemoval) {
  Post({WM_KEYUP, WM_KEYDOWN, WM_CHAR, WM_KEYDOWN});
  MSG msg{};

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

// The program as a user starts it, what Windows alone shows of it (under Wine here): a key press
// waiting in its queue, and the Windows it runs on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child_process.h"
#include "expected_lines.h"

namespace {

using namespace suite;

// A key press posted to the running program's main thread changes nothing: the count goes on.
TEST(CounterExe, KeyDownWaitingInItsQueueChangesNothing) {
  Pipe out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.write}});
  out.CloseWrite();
  std::string output = Read(out.read, 3);
  ASSERT_EQ(output, "1\r\n");
  // Its thread has a queue once the first probe has run, after the first line.
  BOOL posted = FALSE;
  WaitUntil([&] {
    posted = PostThreadMessageA(counter.MainThread(), WM_KEYDOWN, 'A', 0x001E0001);
    return posted != FALSE;
  });
  ASSERT_NE(posted, FALSE) << "error " << GetLastError();
  output += Read(out.read, 200000);
  EXPECT_EQ(output.size(), 200003U);
  EXPECT_TRUE(IsCountFromOne(output, lineEnd, LastLine::MayBeCut));
  EXPECT_TRUE(counter.Running());
}

// The suites run in a 32-bit Wine prefix and in a 64-bit one (WoW64); the test preset says which,
// and this shows it is the one they ran in.
TEST(CounterExe, RunsOnTheWindowsItsPresetNames) {
  char const* bits = std::getenv("COUNTER_WINDOWS_BITS");
  if (bits == nullptr) {
    GTEST_SKIP() << "COUNTER_WINDOWS_BITS (32 or 64) is set by the test presets";
  }
  Pipe out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.write}});
  BOOL wow64 = FALSE;
  ASSERT_NE(IsWow64Process(counter.Handle(), &wow64), FALSE) << "error " << GetLastError();
  EXPECT_EQ(wow64 != FALSE ? "64" : "32", std::string(bits));
}

}  // namespace

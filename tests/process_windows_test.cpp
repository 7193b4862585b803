// The program as a user starts it, on Windows (under Wine here): what it writes, and what it does
// with pipes, files, failing output and a key press waiting in its queue; and, through the loop
// harness, what every turn does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "turn_trace.h"
#include "windows_support.h"

namespace {

using namespace windows;

constexpr std::string_view lineEnd = "\r\n";

struct StartCase {
  const char* name;
  std::string arguments;
  const char* environment;
};

TEST(CounterExe, CountsFromOneWithCrLfWhateverTheArgumentsAndEnvironment) {
  static const char someEnvironment[] = "LANG=de_DE.UTF-8\0LC_ALL=de_DE\0COUNTER=5\0";
  static const char noEnvironment[] = "\0";
  const StartCase cases[] = {
      {"no arguments", "", nullptr},
      {"options and numbers", "--help /? -n 5 100", nullptr},
      {"odd arguments", "\"\" \" \" -", nullptr},
      {"another environment", "", someEnvironment},
      {"empty environment", "", noEnvironment},
  };
  std::string const expected = Lines(1, 3000, lineEnd);
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Process counter({.program = CounterExe(),
                     .arguments = c.arguments,
                     .out = out.write,
                     .environment = c.environment});
    out.CloseWrite();
    EXPECT_TRUE(SameOutput(Read(out.read, expected.size()), expected));
  }
}

TEST(CounterExe, WritesWholeCrLfLinesToAFile) {
  TempFile out;
  {
    Process counter({.program = CounterExe(), .out = out.Handle()});
    EXPECT_TRUE(WaitUntil([&] { return out.Size() >= 20000; })) << "output stopped";
  }
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd));
}

TEST(CounterExe, NeverReadsStandardInput) {
  Pipe in;
  Pipe out;
  std::string const waiting = "5\r\nstop\r\n";
  DWORD written = 0;
  ASSERT_NE(
      WriteFile(in.write, waiting.data(), static_cast<DWORD>(waiting.size()), &written, nullptr),
      FALSE);
  {
    Process counter({.program = CounterExe(), .out = out.write, .in = in.read});
    out.CloseWrite();
    std::string const expected = Lines(1, 3000, lineEnd);
    EXPECT_TRUE(SameOutput(Read(out.read, expected.size()), expected));
  }
  EXPECT_EQ(Read(in.read, waiting.size(), 1000), waiting);
}

// A key press posted to the running program's main thread changes nothing: the count goes on.
TEST(CounterExe, KeyDownWaitingInItsQueueChangesNothing) {
  Pipe out;
  Process counter({.program = CounterExe(), .out = out.write});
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

struct LoopCase {
  const char* name;
  std::string arguments;
  std::string expected;
};

TEST(CountingLoop, WrapsAndCrossesZero) {
  const LoopCase cases[] = {
      {"wrap", "2147483645", "2147483646\r\n2147483647\r\n-2147483648\r\n-2147483647\r\n"},
      {"through zero", "-3", "-2\r\n-1\r\n0\r\n1\r\n2\r\n"},
      {"key down waiting", "-3 key-down", "-2\r\n-1\r\n0\r\n1\r\n2\r\n"},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Process harness(
        {.program = Sibling("loop_harness.exe"), .arguments = c.arguments, .out = out.write});
    out.CloseWrite();
    EXPECT_TRUE(SameOutput(Read(out.read, c.expected.size()), c.expected));
  }
}

// Each turn writes its whole line n, and only then makes the probe's checks on USER32, all of
// them, once.
TEST(CountingLoop, EveryTurnProbesOnceAfterItsLineIsOut) {
  constexpr std::int64_t turns = 2000;
  auto const outputSize = static_cast<long long>(Lines(1, turns + 1, lineEnd).size());
  for (const WaitingCase& c : waitingCases) {
    SCOPED_TRACE(*c.waiting != '\0' ? c.waiting : "nothing waiting");
    TempFile out;
    TempFile trace;
    {
      Process harness({.program = Sibling("loop_harness.exe"),
                       .arguments = std::string("0 trace ") + c.waiting,
                       .out = out.Handle(),
                       .err = trace.Handle()});
      EXPECT_TRUE(WaitUntil([&] { return out.Size() >= outputSize; })) << "output stopped";
    }
    EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd));
    EXPECT_TRUE(EveryTurnChecks(ParseTrace(trace.Contents()), c.checks, lineEnd, turns));
  }
}

struct FailingCase {
  const char* name;
  bool brokenPipe;  // otherwise: no standard output handle at all
};

// With every write failing, a pipe with no reader left or no standard output at all, it goes on
// turning the loop and probing, silently. The harness's trace shows the turns going on; counter.exe
// beside it is still running when they have.
TEST(CountingLoop, KeepsTurningSilentlyWhenOutputFails) {
  for (const FailingCase& c : {FailingCase{"broken pipe", true}, FailingCase{"no output", false}}) {
    SCOPED_TRACE(c.name);
    Pipe counterOut;
    Pipe harnessOut;
    Pipe counterErr;
    TempFile trace;
    Process counter({.program = CounterExe(),
                     .out = c.brokenPipe ? counterOut.write : nullptr,
                     .err = counterErr.write});
    Process harness({.program = Sibling("loop_harness.exe"),
                     .arguments = "0 trace",
                     .out = c.brokenPipe ? harnessOut.write : nullptr,
                     .err = trace.Handle()});
    counterOut.CloseWrite();
    counterOut.CloseRead();
    harnessOut.CloseWrite();
    harnessOut.CloseRead();
    counterErr.CloseWrite();
    constexpr std::int64_t turns = 3000;
    // Enough bytes for that many turns however many digits the flush count has.
    std::int64_t const traceSize =
        turns * 8 * static_cast<std::int64_t>(sizeof "-1 256 256 0 1 0 999999");
    // The turns go on, each with all its checks, no matter how long the writes have failed.
    EXPECT_TRUE(WaitUntil([&] { return trace.Size() >= traceSize; })) << "the loop stopped";
    EXPECT_TRUE(EveryTurnChecks(ParseTrace(trace.Contents()), nothingWaiting, std::nullopt, turns));
    EXPECT_TRUE(harness.Running());
    EXPECT_TRUE(counter.Running()) << "counter.exe ended on a failed write";
    EXPECT_EQ(Read(counterErr.read, 1, 100), "");
  }
}

}  // namespace

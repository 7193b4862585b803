// The program as a user starts it, on Windows (under Wine here): what it writes, and what it does
// with pipes, files, failing output and a key press waiting in its queue; and, beside it, the loop
// harness's turns when every write fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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

// A failure names its case, rather than showing its bytes.
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class CounterExeStart : public testing::TestWithParam<StartCase> {};

TEST_P(CounterExeStart, CountsFromOneWithCrLfWhateverTheArgumentsAndEnvironment) {
  Pipe out;
  Process counter({.program = CounterExe(),
                   .arguments = GetParam().arguments,
                   .out = out.write,
                   .environment = GetParam().environment});
  out.CloseWrite();
  std::string const expected = Lines(1, 3000, lineEnd);
  EXPECT_TRUE(SameOutput(Read(out.read, expected.size()), expected));
}

const char someEnvironment[] = "LANG=de_DE.UTF-8\0LC_ALL=de_DE\0COUNTER=5\0";
const char noEnvironment[] = "\0";
INSTANTIATE_TEST_SUITE_P(Cases, CounterExeStart,
                         testing::Values(StartCase{"no arguments", "", nullptr},
                                         StartCase{"options and numbers", "--help /? -n 5 100",
                                                   nullptr},
                                         StartCase{"odd arguments", "\"\" \" \" -", nullptr},
                                         StartCase{"another environment", "", someEnvironment},
                                         StartCase{"empty environment", "", noEnvironment}),
                         CaseName<StartCase>);

TEST(CounterExe, WritesWholeCrLfLinesToAFile) {
  TempFile out;
  {
    Process counter({.program = CounterExe(), .out = out.Handle()});
    EXPECT_TRUE(WaitUntilGrownTo([&] { return out.Size(); }, 20000)) << "output stopped";
  }
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd));
}

// Its standard input is a pipe with lines waiting, still open for more: they are all still there
// when it has counted a while.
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

// The suites run in a 32-bit Wine prefix and in a 64-bit one (WoW64); the test preset says which,
// and this shows it is the one they ran in.
TEST(CounterExe, RunsOnTheWindowsItsPresetNames) {
  char const* bits = std::getenv("COUNTER_WINDOWS_BITS");
  if (bits == nullptr) {
    GTEST_SKIP() << "COUNTER_WINDOWS_BITS (32 or 64) is set by the test presets";
  }
  Pipe out;
  Process counter({.program = CounterExe(), .out = out.write});
  BOOL wow64 = FALSE;
  ASSERT_NE(IsWow64Process(counter.Handle(), &wow64), FALSE) << "error " << GetLastError();
  EXPECT_EQ(wow64 != FALSE ? "64" : "32", std::string(bits));
}

struct FailingCase {
  const char* name;
  bool brokenPipe;  // otherwise: no standard output handle at all
};

void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

class CountingLoopFailingOutput : public testing::TestWithParam<FailingCase> {};

// With every write failing, a pipe with no reader left or no standard output at all, it goes on
// turning the loop and probing, silently, and tries no write after the first failed one. The
// harness's trace shows the turns going on; counter.exe beside it is still running when they
// have.
TEST_P(CountingLoopFailingOutput, KeepsTurningSilentlyWhenOutputFails) {
  bool const brokenPipe = GetParam().brokenPipe;
  Pipe counterOut;
  Pipe harnessOut;
  Pipe counterErr;
  TempFile trace;
  Process counter({.program = CounterExe(),
                   .out = brokenPipe ? counterOut.write : nullptr,
                   .err = counterErr.write});
  Process harness({.program = Sibling("loop_harness.exe"),
                   .arguments = "0 trace",
                   .out = brokenPipe ? harnessOut.write : nullptr,
                   .err = trace.Handle()});
  counterOut.CloseWrite();
  counterOut.CloseRead();
  harnessOut.CloseWrite();
  harnessOut.CloseRead();
  counterErr.CloseWrite();
  constexpr std::int64_t turns = 3000;
  // Enough bytes for that many turns however many digits the counts have.
  std::int64_t const traceSize =
      turns * 8 * static_cast<std::int64_t>(sizeof "-1 256 256 0 1 0 999999 999999");
  // The turns go on, each with all its checks, no matter how long the writes have failed.
  EXPECT_TRUE(WaitUntilGrownTo([&] { return trace.Size(); }, traceSize)) << "the loop stopped";
  std::vector<Check> const checks = ParseTrace(trace.Contents());
  EXPECT_TRUE(EveryTurnChecks(checks, nothingWaiting, std::nullopt, turns));
  ASSERT_FALSE(checks.empty());
  // The first turn's write failed; the stream stays failed, so no turn after it tries one.
  auto const wrote = std::find_if(checks.begin(), checks.end(), [&](const Check& check) {
    return check.writes != checks.front().writes || check.flushes != checks.front().flushes;
  });
  EXPECT_TRUE(wrote == checks.end())
      << "turn " << (wrote - checks.begin()) / std::ssize(nothingWaiting.identifiers) + 1
      << " wrote again: " << wrote->writes << " writes and " << wrote->flushes
      << " flushes so far, " << checks.front().writes << " and " << checks.front().flushes
      << " after turn 1";
  EXPECT_TRUE(harness.Running());
  EXPECT_TRUE(counter.Running()) << "counter.exe ended on a failed write";
  EXPECT_EQ(Read(counterErr.read, 1, 100), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CountingLoopFailingOutput,
                         testing::Values(FailingCase{"broken pipe", true},
                                         FailingCase{"no output", false}),
                         CaseName<FailingCase>);

}  // namespace

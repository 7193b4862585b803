// The shipped loop, through the loop harness, on Windows (under Wine here): where it wraps, and
// what every turn does on USER32.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "expected_lines.h"
#include "turn_trace.h"
#include "windows_support.h"

namespace {

using namespace windows;

constexpr std::string_view lineEnd = "\r\n";

struct LoopCase {
  const char* name;
  std::string arguments;
  std::string expected;
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class CountingLoopFrom : public testing::TestWithParam<LoopCase> {};

// Nothing goes to standard error either: what a turn writes there is out before the next line.
TEST_P(CountingLoopFrom, WrapsAndCrossesZero) {
  Pipe out;
  Pipe err;
  Process harness({.program = Sibling("loop_harness.exe"),
                   .arguments = GetParam().arguments,
                   .out = out.write,
                   .err = err.write});
  out.CloseWrite();
  err.CloseWrite();
  EXPECT_TRUE(SameOutput(Read(out.read, GetParam().expected.size()), GetParam().expected));
  EXPECT_EQ(Read(err.read, 1, 0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountingLoopFrom,
    testing::Values(LoopCase{"wrap", "2147483645",
                             "2147483646\r\n2147483647\r\n-2147483648\r\n-2147483647\r\n"},
                    LoopCase{"through zero", "-3", "-2\r\n-1\r\n0\r\n1\r\n2\r\n"},
                    LoopCase{"key down waiting", "-3 key-down", "-2\r\n-1\r\n0\r\n1\r\n2\r\n"}),
    CaseName<LoopCase>);

class CountingLoopQueue : public testing::TestWithParam<WaitingCase> {};

// Each turn writes its whole line n, and only then makes the probe's checks on USER32, all of
// them, once.
TEST_P(CountingLoopQueue, EveryTurnProbesOnceAfterItsLineIsOut) {
  constexpr std::int64_t turns = 2000;
  auto const outputSize = static_cast<long long>(Lines(1, turns + 1, lineEnd).size());
  TempFile out;
  TempFile trace;
  {
    Process harness({.program = Sibling("loop_harness.exe"),
                     .arguments = std::string("0 trace ") + GetParam().waiting,
                     .out = out.Handle(),
                     .err = trace.Handle()});
    EXPECT_TRUE(WaitUntilGrownTo([&] { return out.Size(); }, outputSize)) << "output stopped";
  }
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd));
  EXPECT_TRUE(EveryTurnChecks(ParseTrace(trace.Contents()), GetParam().checks, lineEnd, turns));
}

std::string WaitingName(const testing::TestParamInfo<WaitingCase>& waiting) {
  return TestName(testing::PrintToString(waiting.param));
}
INSTANTIATE_TEST_SUITE_P(Cases, CountingLoopQueue, testing::ValuesIn(waitingCases), WaitingName);

}  // namespace

// The shipped loop, through the loop harness, on Linux: where it wraps, and what every turn does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "posix_support.h"
#include "turn_trace.h"

namespace {

using namespace posix;

constexpr std::string_view lineEnd = "\n";

struct LoopCase {
  const char* name;
  std::vector<std::string> args;  // after the harness's path
  std::string expected;
};
void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

// The shipped loop, started near the wrap by the harness; under the sanitizers any signed
// overflow would end it with a report instead.
class CountingLoopRun : public testing::TestWithParam<LoopCase> {};

TEST_P(CountingLoopRun, WrapsAndCrossesZeroWithoutOverflow) {
  const LoopCase& c = GetParam();
  std::vector<std::string> args{HARNESS_PATH};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Pipe out;
  Pipe err;
  Process harness({.args = args, .streams = {.out = out.write, .err = err.write}});
  out.CloseWrite();
  err.CloseWrite();
  EXPECT_TRUE(SameOutput(Read(out.read, c.expected.size()), c.expected));
  EXPECT_TRUE(EndedBy(harness.EndWith(SIGKILL), SIGKILL));
  EXPECT_EQ(Read(err.read, 4096), "");
}

const LoopCase loopCases[] = {
    {"wrap", {"2147483645"}, "2147483646\n2147483647\n-2147483648\n-2147483647\n-2147483646\n"},
    {"through zero", {"-3"}, "-2\n-1\n0\n1\n2\n3\n"},
    {"key down waiting",
     {"2147483645", "key-down"},
     "2147483646\n2147483647\n-2147483648\n-2147483647\n-2147483646\n"},
};
INSTANTIATE_TEST_SUITE_P(Starts, CountingLoopRun, testing::ValuesIn(loopCases),
                         [](const auto& test) { return TestName(test.param.name); });

// Each turn writes its whole line n, and only then makes the probe's checks, all of them, once.
class CountingLoopWaiting : public testing::TestWithParam<WaitingCase> {};

TEST_P(CountingLoopWaiting, EveryTurnProbesOnceAfterItsLineIsOut) {
  const WaitingCase& c = GetParam();
  constexpr std::int64_t turns = 20000;
  auto const outputSize = static_cast<long long>(Lines(1, turns + 1, lineEnd).size());
  TempFile out;
  TempFile trace;
  std::vector<std::string> args{HARNESS_PATH, "0", "trace"};
  if (*c.waiting != '\0') args.emplace_back(c.waiting);
  Process harness({.args = args, .streams = {.out = out.Fd(), .err = trace.Fd()}});
  EXPECT_TRUE(WaitUntil([&] { return out.HasAtLeast(outputSize); })) << "output stopped";
  EXPECT_TRUE(EndedBy(harness.EndWith(SIGKILL), SIGKILL));
  std::string const output = out.Contents();
  EXPECT_TRUE(IsCountFromOne(output, lineEnd));
  EXPECT_TRUE(EveryTurnChecks(ParseTrace(trace.Contents()), c.checks, lineEnd, turns));
}

INSTANTIATE_TEST_SUITE_P(Queues, CountingLoopWaiting, testing::ValuesIn(waitingCases),
                         [](const auto& test) {
                           return *test.param.waiting != '\0' ? TestName(test.param.waiting)
                                                              : std::string("NothingWaiting");
                         });

}  // namespace

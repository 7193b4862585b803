// The shipped loop, through the loop harness, on Linux and on Windows alike: where it wraps, and
// what every turn does on the queue there (the tests' own on Linux, USER32's on Windows).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_lines.h"
#include "test_names.h"
#include "turn_trace.h"

namespace {

using namespace suite;

struct LoopCase {
  const char* name;
  std::int32_t start;   // the counter's value before the first turn
  const char* waiting;  // what the harness puts in the queue first; empty: nothing
  std::int64_t lines;
};
void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

// The shipped loop, started near the wrap by the harness; under the sanitizers any signed
// overflow would end it with a report instead. Nothing goes to standard error either.
class CountingLoopRun : public testing::TestWithParam<LoopCase> {};

TEST_P(CountingLoopRun, WrapsAndCrossesZeroWithoutOverflow) {
  const LoopCase& c = GetParam();
  std::vector<std::string> args{HarnessPath(), std::to_string(c.start)};
  if (*c.waiting != '\0') args.emplace_back(c.waiting);
  std::string const expected = Lines(std::int64_t{c.start} + 1, c.lines, lineEnd);
  Pipe out;
  Pipe err;
  Process harness({.args = args, .streams = {.out = out.write, .err = err.write}});
  out.CloseWrite();
  err.CloseWrite();
  EXPECT_TRUE(SameOutput(Read(out.read, expected.size()), expected));
  EXPECT_TRUE(harness.Kill());
  EXPECT_EQ(Read(err.read, 4096), "");
}

const LoopCase loopCases[] = {
    {"wrap", 2147483645, "", 5},
    {"through zero", -3, "", 6},
    {"key down waiting", 2147483645, "key-down", 5},
    {"key down waiting through zero", -3, "key-down", 6},
};
INSTANTIATE_TEST_SUITE_P(Starts, CountingLoopRun, testing::ValuesIn(loopCases),
                         [](const auto& test) { return TestName(test.param.name); });

// Every turn's checks, for each thing the harness can put in the thread's queue first: all of
// them on an empty queue; up to the one that finds it when a press waits.
struct WaitingCase {
  const char* waiting;  // the harness's argument; empty: nothing
  TurnChecks checks;
};
// A failed case is named by what waits, rather than shown as bytes.
void PrintTo(const WaitingCase& c, std::ostream* out) {
  *out << (*c.waiting != '\0' ? c.waiting : "nothing waiting");
}

const WaitingCase waitingCases[] = {
    {"", NothingWaiting()},
    {"key-down", ChecksFinding(WM_KEYDOWN)},
    {"middle-button", ChecksFinding(WM_MBUTTONDOWN)},
};

// Fewer under Wine, whose server round trips are slow.
#ifdef _WIN32
constexpr std::int64_t tracedTurns = 2000;
#else
constexpr std::int64_t tracedTurns = 20000;
#endif

// Each turn writes its whole line n, and only then makes the probe's checks, all of them, once.
class CountingLoopWaiting : public testing::TestWithParam<WaitingCase> {};

TEST_P(CountingLoopWaiting, EveryTurnProbesOnceAfterItsLineIsOut) {
  const WaitingCase& c = GetParam();
  auto const outputSize = static_cast<long long>(Lines(1, tracedTurns + 1, lineEnd).size());
  TempFile out;
  TempFile trace;
  std::vector<std::string> args{HarnessPath(), "0", "trace"};
  if (*c.waiting != '\0') args.emplace_back(c.waiting);
  Process harness({.args = args, .streams = {.out = out.Handle(), .err = trace.Handle()}});
  EXPECT_TRUE(WaitWhileGrowing([&] { return out.Size().value_or(-1); }, outputSize))
      << "output stopped";
  EXPECT_TRUE(harness.Kill());
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd));
  EXPECT_TRUE(EveryTurnChecks(ParseTrace(trace.Contents()), c.checks, lineEnd, tracedTurns));
}

INSTANTIATE_TEST_SUITE_P(Queues, CountingLoopWaiting, testing::ValuesIn(waitingCases),
                         [](const auto& test) {
                           return *test.param.waiting != '\0' ? TestName(test.param.waiting)
                                                              : std::string("NothingWaiting");
                         });

// The same over many more turns, enough for a fault that waits for the count to grow (a probe
// thinned after 65536 turns): the trace in short, judged turn by turn as it comes, from a pipe.
// Fewer under Wine again: about 5,000 turns a second there.
#ifdef _WIN32
constexpr std::int64_t countedTurns = std::int64_t{1} << 17;
#else
constexpr std::int64_t countedTurns = std::int64_t{1} << 18;
#endif

TEST(CountingLoopLongRun, EveryTurnProbesOnceAfterItsLineIsOut) {
  TempFile out;
  Pipe trace;
  Process harness({.args = {HarnessPath(), "0", "turns"},
                   .streams = {.out = out.Handle(), .err = trace.write}});
  trace.CloseWrite();
  // Each read waits for a block of the trace, for as long as blocks keep coming.
  EXPECT_TRUE(EveryTurnChecksAsTheyCome([&] { return Read(trace.read, 1 << 16); }, NothingWaiting(),
                                        lineEnd, countedTurns));
  EXPECT_TRUE(harness.Kill());
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd));
}

}  // namespace

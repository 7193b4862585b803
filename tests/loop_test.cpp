// The shipped loop, through the loop harness, on Linux and on Windows alike: where it wraps, where
// its lines change length or sign, and what every turn does on the queue there (the tests' own on
// Linux, USER32's on Windows).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "expected_lines.h"
#include "shared_cases.h"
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

// Where a line changes its length or sign: every power of ten on both sides of zero, zero, and
// the wrap, each named by the number it comes to and given by the last one before it.
struct Boundary {
  std::string name;
  std::int32_t before;
};
void PrintTo(const Boundary& c, std::ostream* out) { *out << c.name; }

std::vector<Boundary> Boundaries() {
  std::vector<Boundary> all;
  for (std::int64_t power = 10; power <= std::numeric_limits<std::int32_t>::max(); power *= 10) {
    all.push_back({"to " + std::to_string(power), static_cast<std::int32_t>(power - 1)});
    all.push_back({"to minus " + std::to_string(power - 1), static_cast<std::int32_t>(-power)});
  }
  all.push_back({"through zero", -1});
  all.push_back({"wrap", std::numeric_limits<std::int32_t>::max()});
  return all;
}

// Turns run from a boundary's start: a few before it and a few past, each judged.
constexpr std::int64_t turnsBefore = 4;
constexpr std::int64_t turnsAcross = 2 * turnsBefore;

std::string Hex(UINT value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// The trace of turns 1 to `turns` from `start`, turn by turn: the turn's line out, whole (and
// flushed, where flushes are counted), then each of the probe's checks once, for any window,
// taking nothing and finding nothing.
testing::AssertionResult ProbesAfterEachLine(const std::vector<Check>& trace, std::int64_t start,
                                             std::int64_t turns) {
  std::vector<UINT> const identifiers = NothingWaiting().identifiers;
  std::size_t next = 0;
  long long size = 0;
  for (std::int64_t turn = 1; turn <= turns; ++turn) {
    std::string const line = Lines(start + turn, 1, "");
    size += static_cast<long long>(line.size() + lineEnd.size());
    for (std::size_t k = 0; k < identifiers.size(); ++k, ++next) {
      auto const failure = [&] {
        return testing::AssertionFailure() << "turn " << turn << " (line " << line << "), check "
                                           << k + 1 << " of " << identifiers.size() << ": ";
      };
      if (next == trace.size()) {
        return failure() << "the trace ends after " << trace.size() << " checks";
      }
      const Check& c = trace[next];
      if (c.outputSize != size || c.first != identifiers[k] || c.last != identifiers[k] ||
          c.remove != PM_NOREMOVE || !c.anyWindow || c.answer ||
          (c.flushes != -1 && c.flushes != turn)) {
        return failure() << "made with " << c.outputSize << " bytes out, " << c.flushes
                         << " flushes, for " << Hex(c.first) << "-" << Hex(c.last) << ", remove "
                         << c.remove << (c.anyWindow ? ", any window" : ", one window")
                         << ", answer " << (c.answer ? 1 : 0) << "; expected " << size
                         << " bytes out, " << turn << " flushes (or -1, not counted), for "
                         << Hex(identifiers[k]) << " alone, remove 0, any window, answer 0";
      }
    }
  }
  // The last turn's checks end where the next line goes out.
  if (next < trace.size() && trace[next].outputSize == size) {
    return testing::AssertionFailure()
           << "turn " << turns << " made more than " << identifiers.size() << " checks";
  }
  return testing::AssertionSuccess();
}

// Across each boundary, started a few turns before it: its lines, each then probed once, whole.
class CountingLoopBoundary : public testing::TestWithParam<Boundary> {};

TEST_P(CountingLoopBoundary, EveryLineAcrossItIsRightAndThenProbed) {
  std::int64_t const start = std::int64_t{GetParam().before} - turnsBefore;
  std::string const expected = Lines(start + 1, turnsAcross, lineEnd);
  TempFile out;
  TempFile trace;
  Process harness({.args = {HarnessPath(), std::to_string(start), "trace"},
                   .streams = {.out = out.Handle(), .err = trace.Handle()}});
  // One line more: the last judged turn's checks are made before it.
  auto const through =
      static_cast<long long>(expected.size() + Lines(start + turnsAcross + 1, 1, lineEnd).size());
  EXPECT_TRUE(WaitWhileGrowing([&] { return out.Size().value_or(-1); }, through))
      << "output stopped";
  EXPECT_TRUE(harness.Kill());
  std::string const output = out.Contents();
  EXPECT_TRUE(SameOutput(std::string_view(output).substr(0, expected.size()), expected));
  EXPECT_TRUE(ProbesAfterEachLine(ParseTrace(trace.Contents()), start, turnsAcross));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, CountingLoopBoundary, testing::ValuesIn(Boundaries()),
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
constexpr std::int64_t tracedTurns = OnLinuxOrWindows(20000, 2000);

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
  // The kill may cut the line it was writing.
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd, LastLine::MayBeCut));
  EXPECT_TRUE(EveryTurnChecks(ParseTrace(trace.Contents()), c.checks, lineEnd, tracedTurns));
}

INSTANTIATE_TEST_SUITE_P(Queues, CountingLoopWaiting, testing::ValuesIn(waitingCases),
                         [](const auto& test) {
                           return *test.param.waiting != '\0' ? TestName(test.param.waiting)
                                                              : std::string("NothingWaiting");
                         });

// The same over many more turns, enough for a fault that waits for the count to grow (a probe
// thinned after 65536 turns): the trace in short, judged turn by turn as it comes, from a pipe.
TEST(CountingLoopLongRun, EveryTurnProbesOnceAfterItsLineIsOut) {
  TempFile out;
  Pipe trace;
  Process harness({.args = {HarnessPath(), "0", "turns"},
                   .streams = {.out = out.Handle(), .err = trace.write}});
  trace.CloseWrite();
  // Each read waits for a block of the trace, for as long as blocks keep coming.
  EXPECT_TRUE(EveryTurnChecksAsTheyCome([&] { return Read(trace.read, 1 << 16); }, NothingWaiting(),
                                        lineEnd, longRunTurns));
  EXPECT_TRUE(harness.Kill());
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd, LastLine::MayBeCut));
}

}  // namespace

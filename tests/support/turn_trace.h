#pragma once

// Reading the loop harness's trace of its queue checks, for the tests of either platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows_api.h"

struct Check {
  long long outputSize;  // of standard output when the check was made; -1: not a file
  UINT first;
  UINT last;
  UINT remove;
  bool anyWindow;
  bool answer;
  long long flushes;  // of standard output so far; -1: not counted
  long long writes;   // calls handing bytes to standard output so far; -1: not counted
};

// The checks of a trace; a last record cut short by the end of the harness is left out.
std::vector<Check> ParseTrace(const std::string& text);

// The probe's checks, in order, for what waits in the queue: each of one identifier.
struct TurnChecks {
  std::vector<UINT> identifiers;
  bool lastFinds;  // the last check finds its message waiting; all before it find nothing
};

// The probe's checks up to the one for `found`, which finds it waiting; all of them, finding
// nothing, for an identifier it does not check.
TurnChecks ChecksFinding(UINT found);

// All the probe's checks, on an empty queue.
TurnChecks NothingWaiting();

// The first `turns` turns each made exactly `expected`, once, for any window, taking nothing;
// where the trace goes on, its next check is the next turn's first. With lineEnd, standard output
// was a file, and turn n checked with lines 1 to n in it, whole, after n flushes where they were
// counted.
testing::AssertionResult EveryTurnChecks(const std::vector<Check>& trace,
                                         const TurnChecks& expected,
                                         std::optional<std::string_view> lineEnd,
                                         std::int64_t turns);

// The turns of the loop's long run: past 2^16, for a fault that waits for the count to grow (a
// probe thinned after 65536 turns), which judge_test holds them to. Fewer under Wine, about 5,000
// turns a second there.
#ifdef _WIN32
constexpr std::int64_t longRunTurns = std::int64_t{1} << 17;
#else
constexpr std::int64_t longRunTurns = std::int64_t{1} << 18;
#endif

// The same, over the loop harness's trace in short (its argument `turns`) as it comes: `more`
// gives what has come since, or nothing once it has ended. Only the turn under way is held, so
// a run can be as long as a fault needs to show.
testing::AssertionResult EveryTurnChecksAsTheyCome(const std::function<std::string()>& more,
                                                   const TurnChecks& expected,
                                                   std::optional<std::string_view> lineEnd,
                                                   std::int64_t turns);

// The tools that judge the program's output and the harness's trace: each wrong input they are
// there to catch makes them report failure, and the right one passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "expected_lines.h"
#include "probe_order.h"
#include "turn_trace.h"

namespace {

constexpr std::string_view lf = "\n";
constexpr std::string_view crlf = "\r\n";

struct OutputCase {
  const char* name;
  std::string output;
  LastLine last;
  bool passes;
};

TEST(LineComparer, FailsOnEveryBrokenCount) {
  const OutputCase cases[] = {
      {"lines 1 to 5", "1\n2\n3\n4\n5\n", LastLine::Whole, true},
      {"a cut last line, where allowed", "1\n2\n3\n4\n5", LastLine::MayBeCut, true},
      {"a line skipped", "1\n2\n4\n5\n", LastLine::Whole, false},
      {"a line repeated", "1\n2\n2\n3\n4\n", LastLine::Whole, false},
      {"the last line repeated", "1\n2\n3\n3\n", LastLine::Whole, false},
      {"a torn line", "1\n2\n3\n45\n", LastLine::Whole, false},
      {"a line end missing", "1\n2\n34\n", LastLine::Whole, false},
      {"a cut last line", "1\n2\n3\n4\n5", LastLine::Whole, false},
      {"a start from 0", "0\n1\n2\n", LastLine::Whole, false},
      {"a start from 2", "2\n3\n4\n", LastLine::Whole, false},
      {"a wrong line end", "1\r\n2\r\n", LastLine::Whole, false},
      {"a stray byte at the end", "1\n2\n3\nx", LastLine::MayBeCut, false},
      {"a cut last line, wrong", "1\n2\n3\n4\n6", LastLine::MayBeCut, false},
      // As a kill left a file at byte 20480, a page's end, two bytes into line 4318.
      {"a line cut in its digits", Lines(1, 4317, lf) + "43", LastLine::MayBeCut, true},
      {"a line cut in its digits, wrong", Lines(1, 4317, lf) + "44", LastLine::MayBeCut, false},
      {"a line repeated, then one cut", "1\n2\n2\n3", LastLine::MayBeCut, false},
      {"a line skipped, then one cut", "1\n2\n4\n5", LastLine::MayBeCut, false},
      {"a torn line, then one cut", "1\n23\n4", LastLine::MayBeCut, false},
      {"the last line wrong where lines widen", "1\n2\n3\n4\n5\n6\n7\n8\n9\n01\n", LastLine::Whole,
       false},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(IsCountFromOne(c.output, lf, c.last)), c.passes);
  }
}

TEST(LineComparer, FailsOnAnythingButTheExpectedLines) {
  std::string const expected = Lines(1, 5, lf);
  EXPECT_EQ(expected, "1\n2\n3\n4\n5\n");
  EXPECT_EQ(Lines(2147483646, 3, crlf), "2147483646\r\n2147483647\r\n-2147483648\r\n");
  EXPECT_EQ(Lines(4294967295, 3, lf), "-1\n0\n1\n");  // the line numbers of the second wrap
  const std::pair<const char*, std::string> wrong[] = {
      {"the last line missing", "1\n2\n3\n4\n"},  {"the last line cut", "1\n2\n3\n4\n5"},
      {"the first line missing", "2\n3\n4\n5\n"}, {"a line skipped", "1\n2\n4\n5\n"},
      {"a line repeated", "1\n2\n2\n3\n4\n5\n"},  {"a torn line", "1\n2\n3\n4\n56\n"},
      {"a line too many", "1\n2\n3\n4\n5\n6\n"},  {"nothing", ""},
  };
  EXPECT_TRUE(SameOutput(expected, expected));
  for (const auto& [name, output] : wrong) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SameOutput(output, expected));
  }
  EXPECT_EQ(LeavesCountAt("1\n2\n4\n", lf), 4U);
  EXPECT_EQ(LeavesCountAt("1\n2\n3\n", lf), 6U);
}

// Over a million lines, as long as the outputs the suites read, a wrong digit fails each judge
// wherever it is, in the last line too, and is found where it is.
TEST(LineComparer, FailsOnAWrongDigitAnywhereInAMillionLines) {
  constexpr std::int64_t lines = 1000000;
  std::string const right = Lines(1, lines, lf);
  EXPECT_TRUE(IsCountFromOne(right, lf));
  EXPECT_TRUE(SameOutput(right, right));
  EXPECT_EQ(LeavesCountAt(right, lf), right.size());
  for (std::int64_t const line : {std::int64_t{1}, lines / 2, lines - 1, lines}) {
    SCOPED_TRACE("line " + std::to_string(line));
    // Its last digit, one more.
    std::size_t const at = Lines(1, line, lf).size() - lf.size() - 1;
    std::string wrong = right;
    ++wrong[at];
    EXPECT_FALSE(IsCountFromOne(wrong, lf));
    EXPECT_FALSE(IsCountFromOne(wrong, lf, LastLine::MayBeCut));
    EXPECT_FALSE(SameOutput(wrong, right));
    EXPECT_EQ(LeavesCountAt(wrong, lf), at);
  }
}

// A trace record as the harness writes it: output size, first, last, remove, any window, answer,
// flushes, writes.
std::string Record(const Check& c) {
  return std::to_string(c.outputSize) + " " + std::to_string(c.first) + " " +
         std::to_string(c.last) + " " + std::to_string(c.remove) + " " + (c.anyWindow ? "1" : "0") +
         " " + (c.answer ? "1" : "0") + " " + std::to_string(c.flushes) + " " +
         std::to_string(c.writes) + "\n";
}

std::string Record(long long size, UINT id, bool answer = false, long long flushes = -1) {
  return Record({size, id, id, PM_NOREMOVE, true, answer, flushes, -1});
}

// May spoil the checks of a turn, given its number.
using Change = std::function<void(std::int64_t, std::vector<Check>&)>;

// The loop from 0, turn by turn, as the harness traces it: each turn's line out (and flushed and
// written, where those are counted), then the checks a turn makes, right unless `change` spoils
// them.
class LoopRun {
 public:
  struct Output {
    bool file = true;      // its size is known; else -1
    bool counted = false;  // flushes and writes are counted; else -1
  };

  LoopRun(TurnChecks checks, Output output, Change change = {})
      : checks_(std::move(checks)), output_(output), change_(std::move(change)) {}

  std::vector<Check> Next() {
    ++turn_;
    size_ += static_cast<long long>(std::to_string(turn_).size() + lf.size());
    std::vector<Check> checks;
    for (std::size_t k = 0; k < checks_.identifiers.size(); ++k) {
      UINT const id = checks_.identifiers[k];
      bool const answer = checks_.lastFinds && k + 1 == checks_.identifiers.size();
      long long const count = output_.counted ? turn_ : -1;
      checks.push_back(
          {output_.file ? size_ : -1, id, id, PM_NOREMOVE, true, answer, count, count});
    }
    if (change_) change_(turn_, checks);
    return checks;
  }

 private:
  TurnChecks checks_;
  Output output_;
  Change change_;
  std::int64_t turn_ = 0;
  long long size_ = 0;
};

// The harness's trace in short, as it writes it: a line for each run of checks with the same
// output, "<bytes> <flushes> <writes>", then a word a check; the last word is not ended.
class ShortForm {
 public:
  std::string Of(const std::vector<Check>& checks) {
    std::ostringstream text;
    text << std::hex;
    for (const Check& c : checks) {
      if (!begun_ || c.outputSize != last_.outputSize || c.flushes != last_.flushes ||
          c.writes != last_.writes) {
        text << (begun_ ? "\n" : "") << std::dec << c.outputSize << ' ' << c.flushes << ' '
             << c.writes << std::hex;
        begun_ = true;
        last_ = c;
      }
      text << ' ' << c.first;
      if (c.last != c.first) text << '-' << c.last;
      if (c.remove != PM_NOREMOVE) text << 'r' << std::dec << c.remove << std::hex;
      if (!c.anyWindow) text << 'w';
      if (c.answer) text << '!';
    }
    return text.str();
  }

 private:
  bool begun_ = false;
  Check last_{};
};

// The first `length` turns of `run` in short, `piece` bytes a call, as the harness's pipe gives
// them; then nothing.
std::function<std::string()> AsItComes(LoopRun run, std::int64_t length, std::size_t piece) {
  return [run = std::move(run), length, piece, form = ShortForm(), pending = std::string(),
          made = std::int64_t{0}]() mutable {
    while (pending.size() < piece && made < length) {
      pending += form.Of(run.Next());
      ++made;
    }
    std::string given = pending.substr(0, piece);
    pending.erase(0, given.size());
    return given;
  };
}

// What both judges say of the first `turns` turns of the first `length` of `run`: the one of a
// whole trace, on the harness's trace in full, and the one of a trace as it comes, on the same in
// short, in pieces of each size a pipe may give (a byte at a time where that is quick).
std::vector<std::pair<std::string, testing::AssertionResult>> Verdicts(
    const LoopRun& run, std::int64_t length, const TurnChecks& expected,
    std::optional<std::string_view> lineEnd, std::int64_t turns) {
  std::vector<std::pair<std::string, testing::AssertionResult>> verdicts;
  std::string full;
  LoopRun whole = run;
  for (std::int64_t turn = 1; turn <= length; ++turn) {
    for (const Check& check : whole.Next()) full += Record(check);
  }
  verdicts.emplace_back("whole", EveryTurnChecks(ParseTrace(full), expected, lineEnd, turns));
  for (std::size_t const piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
    if (piece < 64 && length > 100) continue;
    verdicts.emplace_back(
        "as it comes, " + std::to_string(piece) + " bytes a read",
        EveryTurnChecksAsTheyCome(AsItComes(run, length, piece), expected, lineEnd, turns));
  }
  return verdicts;
}

// Both judges pass the run, or fail it naming the turn where it is wrong (where a trace ends, a
// turn whose last word may be cut is not yet seen whole: there, any turn).
void ExpectVerdicts(const LoopRun& run, std::int64_t length, const TurnChecks& expected,
                    std::optional<std::string_view> lineEnd, std::int64_t turns,
                    std::optional<std::int64_t> wrongIn, bool named = true) {
  for (const auto& [judge, verdict] : Verdicts(run, length, expected, lineEnd, turns)) {
    SCOPED_TRACE(judge);
    EXPECT_EQ(static_cast<bool>(verdict), !wrongIn) << verdict.message();
    if (wrongIn && named) {
      std::string const message = verdict.message();
      std::string const turn = "turn " + std::to_string(*wrongIn);
      EXPECT_TRUE(message.find(turn + ",") != std::string::npos ||
                  message.find(turn + " of") != std::string::npos)
          << "not in " << turn << ": " << message;
    }
  }
}

struct TurnFault {
  const char* name;
  std::function<void(std::int64_t turn, std::vector<Check>&)> spoil;
  int shownLater;  // turns after the spoiled one, where a judge first sees it
};

// Each fault of a turn, in the first turn, a middle one and the last judged, of runs of a few
// turns and of thousands, through both judges: each fails it, naming that turn, or the next for a
// check too many; the right run passes. The trace goes on past the last turn judged, as the
// harness's does.
TEST(TraceCheck, FailsOnEveryWrongTurn) {
  TurnChecks const all = NothingWaiting();
  auto const lineSize = [](std::int64_t turn) {
    return static_cast<long long>(std::to_string(turn).size() + lf.size());
  };
  const TurnFault faults[] = {
      {"a check missing", [](auto, auto& c) { c.erase(c.begin() + 2); }, 0},
      {"the last check missing", [](auto, auto& c) { c.pop_back(); }, 0},
      {"a check too many", [](auto, auto& c) { c.push_back(c.back()); }, 1},
      {"checks out of order", [](auto, auto& c) { std::swap(c[0], c[1]); }, 0},
      {"a check before its line is out",
       [&](std::int64_t turn, auto& c) { c[0].outputSize -= lineSize(turn); }, 0},
      {"a check before its line is flushed",
       [](std::int64_t turn, auto& c) { c[0].flushes = turn - 1; }, 0},
      {"a check that takes its message", [](auto, auto& c) { c[1].remove = PM_REMOVE; }, 0},
      {"a check for one window", [](auto, auto& c) { c[1].anyWindow = false; }, 0},
      {"a check finding what is not waiting", [](auto, auto& c) { c[1].answer = true; }, 0},
      {"a check of a range", [](auto, auto& c) { c[1].last = c[1].first + 1; }, 0},
  };
  for (std::int64_t const turns : {1, 5, 3000}) {
    SCOPED_TRACE(std::to_string(turns) + " turns");
    ExpectVerdicts(LoopRun(all, {.counted = true}), turns + 2, all, lf, turns, std::nullopt);
    for (const TurnFault& fault : faults) {
      for (std::int64_t const at : {std::int64_t{1}, (turns + 1) / 2, turns}) {
        SCOPED_TRACE(std::string(fault.name) + " in turn " + std::to_string(at));
        LoopRun const run(all, {.counted = true}, [&](std::int64_t turn, std::vector<Check>& c) {
          if (turn == at) fault.spoil(turn, c);
        });
        ExpectVerdicts(run, turns + 2, all, lf, turns, at + fault.shownLater);
      }
    }
    // A trace that ends before the last turn is whole fails.
    SCOPED_TRACE("the trace cut short");
    ExpectVerdicts(LoopRun(all, {},
                           [&](std::int64_t turn, std::vector<Check>& c) {
                             if (turn == turns) c.resize(3);
                           }),
                   turns, all, lf, turns, turns);
    ExpectVerdicts(LoopRun(all, {}), turns - 1, all, lf, turns, turns, false);
  }
}

TEST(TraceCheck, FailsWhenTheTurnFindsOtherThanExpected) {
  constexpr std::int64_t turns = 3;
  TurnChecks const keyDown = ChecksFinding(WM_KEYDOWN);
  TurnChecks const middle = ChecksFinding(WM_MBUTTONDOWN);
  EXPECT_EQ(keyDown.identifiers, std::vector<UINT>{probeOrder[0]});
  EXPECT_TRUE(keyDown.lastFinds);
  EXPECT_FALSE(NothingWaiting().lastFinds);
  constexpr UINT keyUp = 0x0101;  // WM_KEYUP, which it does not check
  EXPECT_EQ(ChecksFinding(keyUp).identifiers, NothingWaiting().identifiers);
  EXPECT_FALSE(ChecksFinding(keyUp).lastFinds);
  struct Case {
    const char* name = "";
    TurnChecks made;
    TurnChecks expected;
    std::optional<std::string_view> lineEnd;
    LoopRun::Output output;
    bool passes = false;
  };
  const Case cases[] = {
      {"key down, found", keyDown, keyDown, lf, {}, true},
      {"middle button, found", middle, middle, lf, {}, true},
      {"key down for the middle button", keyDown, middle, lf, {}, false},
      {"middle button for key down", middle, keyDown, lf, {}, false},
      {"nothing for the middle button", NothingWaiting(), middle, lf, {}, false},
      {"not a file, as expected", middle, middle, std::nullopt, {.file = false}, true},
      // Not a file: every size is -1, and a size there is wrong.
      {"a file where none is", middle, middle, std::nullopt, {}, false},
      {"no file where one is", middle, middle, lf, {.file = false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [judge, verdict] :
         Verdicts(LoopRun(c.made, c.output), turns + 2, c.expected, c.lineEnd, turns)) {
      EXPECT_EQ(static_cast<bool>(verdict), c.passes) << judge << ": " << verdict.message();
    }
  }
}

// The long run's turns are enough for what they are there for: a probe thinned once the count
// passes 2^16 fails them, as does a fault in the last of them.
TEST(TraceCheck, TheLongRunSeesAProbeThinnedAfter65536Turns) {
  TurnChecks const all = NothingWaiting();
  // Its trace as it comes, in the harness's blocks: too long to be held whole.
  auto const judge = [&](const Change& change) {
    return EveryTurnChecksAsTheyCome(AsItComes(LoopRun(all, {}, change), longRunTurns + 2, 1 << 16),
                                     all, lf, longRunTurns);
  };
  EXPECT_TRUE(judge({}));
  testing::AssertionResult const thinned = judge([](std::int64_t turn, std::vector<Check>& c) {
    if (turn > 65536) c.resize(checksWithoutMiddleButton);
  });
  EXPECT_FALSE(thinned);
  EXPECT_NE(std::string(thinned.message()).find("turn 65537,"), std::string::npos)
      << thinned.message();
}

// The short form, word by word, as the harness writes it, each word of another shape failing the
// judge: in the last turn judged.
TEST(TraceCheck, AsItComesFailsOnAnyWordItCannotRead) {
  auto const judge = [](std::string trace) {
    return EveryTurnChecksAsTheyCome(
        [trace]() mutable { return std::exchange(trace, std::string()); }, NothingWaiting(), lf, 1);
  };
  std::string const next = "\n4 -1 -1 100 104";
  const std::pair<const char*, std::string> cases[] = {
      {"right", "2 -1 -1 100 104 201 204 a1 a4 207 a7" + next},
      {"no number", "2 -1 x 100 104 201 204 a1 a4 207 a7" + next},
      {"no identifier", "2 -1 -1 100 104 201 204 a1 a4 207 z7" + next},
      {"no last identifier", "2 -1 -1 100 104 201 204 a1 a4 207 a7-" + next},
      {"no remove flags", "2 -1 -1 100 104 201 204 a1 a4 207 a7r" + next},
      {"not a check", "2 -1 -1 100 104 201 204 a1 a4 207 a7?" + next},
      {"a line without checks", "2 -1 -1\n2 -1 -1 100 104 201 204 a1 a4 207 a7" + next},
      {"the last check's word cut", "2 -1 -1 100 104 201 204 a1 a4 207 a"},
  };
  for (const auto& [name, trace] : cases) {
    EXPECT_EQ(static_cast<bool>(judge(trace)), std::string_view(name) == "right") << name;
  }
}

TEST(TraceParser, LeavesOutOnlyALastRecordCutShort) {
  std::string const whole = Record(2, WM_KEYDOWN) + Record(2, WM_SYSKEYDOWN);
  EXPECT_EQ(ParseTrace(whole).size(), 2U);
  EXPECT_EQ(ParseTrace(whole + "2 256 25").size(), 2U);
  EXPECT_EQ(ParseTrace(whole + Record(4, WM_KEYDOWN)).size(), 3U);
  std::vector<Check> const checks = ParseTrace(Record(7, WM_LBUTTONDOWN, true, 3));
  ASSERT_EQ(checks.size(), 1U);
  EXPECT_EQ(checks[0].outputSize, 7);
  EXPECT_EQ(checks[0].first, WM_LBUTTONDOWN);
  EXPECT_EQ(checks[0].last, WM_LBUTTONDOWN);
  EXPECT_EQ(checks[0].remove, PM_NOREMOVE);
  EXPECT_TRUE(checks[0].anyWindow);
  EXPECT_TRUE(checks[0].answer);
  EXPECT_EQ(checks[0].flushes, 3);
  EXPECT_EQ(checks[0].writes, -1);
}

}  // namespace

// The tools that judge the program's output and the harness's trace: each wrong input they are
// there to catch makes them report failure, and the right one passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// A trace record as the harness writes it: output size, first, last, remove, any window, answer,
// flushes, writes.
std::string Record(long long size, UINT id, bool answer = false, long long flushes = -1) {
  return std::to_string(size) + " " + std::to_string(id) + " " + std::to_string(id) + " 0 1 " +
         (answer ? "1" : "0") + " " + std::to_string(flushes) + " -1\n";
}

// The trace of `turns` turns to a file, each with its line out first and then `checks`; `change`
// may spoil one turn's records.
std::string Trace(std::int64_t turns, const TurnChecks& checks,
                  const std::function<void(std::int64_t, std::vector<std::string>&)>& change = {}) {
  std::string text;
  long long size = 0;
  for (std::int64_t turn = 1; turn <= turns; ++turn) {
    size += static_cast<long long>(std::to_string(turn).size() + lf.size());
    std::vector<std::string> records;
    for (std::size_t k = 0; k < checks.identifiers.size(); ++k) {
      bool const answer = checks.lastFinds && k + 1 == checks.identifiers.size();
      records.push_back(Record(size, checks.identifiers[k], answer, turn));
    }
    if (change) change(turn, records);
    for (const std::string& record : records) text += record;
  }
  return text;
}

struct TraceCase {
  const char* name;
  std::function<void(std::int64_t, std::vector<std::string>&)> change;
  bool passes;
};

TEST(TraceCheck, FailsOnEveryWrongTurn) {
  constexpr std::int64_t turns = 5;
  TurnChecks const all = NothingWaiting();
  auto const inTurn3 = [](auto change) {
    return [change](std::int64_t turn, std::vector<std::string>& records) {
      if (turn == 3) change(records);
    };
  };
  const TraceCase cases[] = {
      {"every turn right", {}, true},
      {"a probe missing", inTurn3([](std::vector<std::string>& r) { r.erase(r.begin() + 2); }),
       false},
      {"the last probe missing", inTurn3([](std::vector<std::string>& r) { r.pop_back(); }), false},
      {"an extra probe", inTurn3([](std::vector<std::string>& r) { r.push_back(r.back()); }),
       false},
      {"probes out of order", inTurn3([](std::vector<std::string>& r) { std::swap(r[0], r[1]); }),
       false},
      {"a probe before its line is out", inTurn3([](std::vector<std::string>& r) {
         r[0] = Record(std::ssize(Lines(1, 2, lf)), probeOrder[0], false, 3);
       }),
       false},
      {"a probe before its line is flushed", inTurn3([](std::vector<std::string>& r) {
         r[0] = Record(std::ssize(Lines(1, 3, lf)), probeOrder[0], false, 2);
       }),
       false},
      {"a probe that takes its message",
       inTurn3([](std::vector<std::string>& r) { r[1].replace(r[1].find(" 0 1 "), 5, " 1 1 "); }),
       false},
      {"a probe for one window",
       inTurn3([](std::vector<std::string>& r) { r[1].replace(r[1].find(" 0 1 "), 5, " 0 0 "); }),
       false},
      {"a probe finding what is not waiting",
       inTurn3([](std::vector<std::string>& r) { r[1].replace(r[1].find(" 0 1 0"), 6, " 0 1 1"); }),
       false},
      {"the last turn cut short",
       [](std::int64_t turn, std::vector<std::string>& r) {
         if (turn == turns) r.resize(1);
       },
       false},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Check> const checks = ParseTrace(Trace(turns, all, c.change));
    EXPECT_EQ(static_cast<bool>(EveryTurnChecks(checks, all, lf, turns)), c.passes);
  }
}

TEST(TraceCheck, FailsWhenTheTurnFindsOtherThanExpected) {
  constexpr std::int64_t turns = 3;
  TurnChecks const keyDown = ChecksFinding(WM_KEYDOWN);
  TurnChecks const middle = ChecksFinding(WM_MBUTTONDOWN);
  EXPECT_EQ(keyDown.identifiers, std::vector<UINT>{probeOrder[0]});
  EXPECT_TRUE(keyDown.lastFinds);
  EXPECT_FALSE(NothingWaiting().lastFinds);
  EXPECT_TRUE(EveryTurnChecks(ParseTrace(Trace(turns, keyDown)), keyDown, lf, turns));
  EXPECT_TRUE(EveryTurnChecks(ParseTrace(Trace(turns, middle)), middle, lf, turns));
  EXPECT_FALSE(EveryTurnChecks(ParseTrace(Trace(turns, keyDown)), middle, lf, turns));
  EXPECT_FALSE(EveryTurnChecks(ParseTrace(Trace(turns, middle)), keyDown, lf, turns));
  EXPECT_FALSE(EveryTurnChecks(ParseTrace(Trace(turns, NothingWaiting())), middle, lf, turns));
  // Not a file: every size is -1, and a size there is wrong.
  EXPECT_FALSE(EveryTurnChecks(ParseTrace(Trace(turns, middle)), middle, std::nullopt, turns));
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

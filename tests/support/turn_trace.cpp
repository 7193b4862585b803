/*
 * Builds the checks a turn is expected to make from probeOrder, and compares recorded checks with
 * them. A trace comes either as text of one check a line, parsed whole before it is judged, or in
 * a shorter form, parsed and judged character by character as pieces arrive. Both ways feed one
 * TurnJudge, which holds just the turn, the place in it and the output size expected there. Checks
 * must reach it in the order they were made, and the first mismatch ends the judging.
 */
#include "turn_trace.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <sstream>
#include <system_error>

#include "probe_order.h"

std::vector<Check> ParseTrace(const std::string& text) {
  std::vector<Check> checks;
  std::istringstream lines(text);
  std::string line;
  // getline meets the end of the text on a line that lacks its line feed, so a record cut inside
  // its last number, 12 left of 128, is not taken for a whole one.
  while (std::getline(lines, line) && !lines.eof()) {
    std::istringstream fields(line);
    Check check{};
    int anyWindow = 0;
    int answer = 0;
    fields >> check.outputSize >> check.first >> check.last >> check.remove >> anyWindow >>
        answer >> check.flushes >> check.writes;
    // A line without eight readable numbers ends the parsing: the checks before it are returned,
    // those after it are not.
    if (!fields) {
      break;
    }
    check.anyWindow = anyWindow != 0;
    check.answer = answer != 0;
    checks.push_back(check);
  }
  return checks;
}

TurnChecks ChecksFinding(UINT found) {
  // NOLINTNEXTLINE(readability-qualified-auto): an iterator, a pointer in some libraries only
  auto const end = std::find(probeOrder.begin(), probeOrder.end(), found);
  bool const finds = end != probeOrder.end();
  // The range is half open, so end + 1 takes in the found identifier itself: the third in
  // probeOrder gives three checks. Without a match, end is already past the last one and must not
  // be advanced.
  return {{probeOrder.begin(), finds ? end + 1 : end}, finds};
}

TurnChecks NothingWaiting() { return {{probeOrder.begin(), probeOrder.end()}, false}; }

namespace {

// Takes a trace check by check, knowing only the turn it is in: what the whole-trace judge and
// the one for a trace as it comes have in common.
class TurnJudge {
 public:
  TurnJudge(const TurnChecks& expected, std::optional<std::string_view> lineEnd)
      : expected_(expected), lineEnd_(lineEnd), outputSize_(lineEnd ? 0 : -1) {}

  // The turn the next check belongs to.
  [[nodiscard]] std::int64_t Turn() const { return turn_; }

  // Every check of the first `turns` turns is taken.
  [[nodiscard]] bool Complete(std::int64_t turns) const { return turn_ > turns; }

  // So is the one after them: the next turn's first, which shows that the last of them made no
  // check more.
  [[nodiscard]] bool Through(std::int64_t turns) const {
    // The first test is for turns of a single check, where k_ is back at 0 after each one. With
    // turns 3, the fourth such check leaves turn_ at 5 and k_ at 0; with eight checks a turn, the
    // 25th leaves turn_ at 4 and k_ at 1.
    return turn_ > turns + 1 || (turn_ == turns + 1 && k_ > 0);
  }

  // The next check; a failure names its turn and check.
  testing::AssertionResult Take(const Check& check) {
    // Grows once a turn, before its first check, by the digits of the turn's number and the line
    // end. With a line end of one byte, turns 1 to 9 add 2 each and turn 10 adds 3, so 21 bytes
    // are expected in turn 10.
    if (k_ == 0 && lineEnd_) {
      outputSize_ += static_cast<long long>(std::to_string(turn_).size() + lineEnd_->size());
    }
    // Needs at least one identifier; both callers return early when there is none.
    UINT const id = expected_.identifiers[k_];
    bool const answer = expected_.lastFinds && k_ + 1 == expected_.identifiers.size();
    // Flushes are compared only if they were counted and standard output was a file.
    bool const flushed = check.flushes == -1 || !lineEnd_ || check.flushes == turn_;
    if (check.outputSize != outputSize_ || check.first != id || check.last != id ||
        check.remove != PM_NOREMOVE || !check.anyWindow || check.answer != answer || !flushed) {
      // AssertionResult formats each value afresh, so std::hex would not stick: spell it out.
      auto const hex = [](UINT value) {
        std::ostringstream text;
        text << "0x" << std::hex << value;
        return text.str();
      };
      bool const counted = check.flushes != -1;
      return testing::AssertionFailure()
             << "turn " << turn_ << ", check " << k_ + 1 << ": made with " << check.outputSize
             << " bytes out, for " << hex(check.first) << "-" << hex(check.last) << ", remove "
             << check.remove << (check.anyWindow ? ", any window" : ", one window") << ", answer "
             << check.answer << (counted ? ", " + std::to_string(check.flushes) + " flushes" : "")
             << "; expected " << outputSize_ << " bytes out, for " << hex(id)
             << " alone, remove 0, any window, answer " << answer
             << (counted ? ", " + std::to_string(turn_) + " flushes" : "");
    }
    // The turn's last check moves on to the next turn, so k_ stays a valid index.
    if (++k_ == expected_.identifiers.size()) {
      k_ = 0;
      ++turn_;
    }
    return testing::AssertionSuccess();
  }

 private:
  // Held by reference, so the caller's TurnChecks must outlive the judge.
  const TurnChecks& expected_;
  std::optional<std::string_view> lineEnd_;
  long long outputSize_;
  std::int64_t turn_ = 1;
  std::size_t k_ = 0;  // of the turn's checks, those taken
};

testing::AssertionResult TraceEnds(std::int64_t turn, std::int64_t turns, std::int64_t checks) {
  return testing::AssertionFailure() << "the trace ends in turn " << turn << " of " << turns
                                     << ", after " << checks << " checks";
}

}  // namespace

testing::AssertionResult EveryTurnChecks(const std::vector<Check>& trace,
                                         const TurnChecks& expected,
                                         std::optional<std::string_view> lineEnd,
                                         std::int64_t turns) {
  if (expected.identifiers.empty()) {
    return testing::AssertionSuccess();
  }
  TurnJudge judge(expected, lineEnd);
  for (const Check& check : trace) {
    if (judge.Through(turns)) {
      break;
    }
    if (auto taken = judge.Take(check); !taken) {
      return taken;
    }
  }
  // Complete, not Through: a trace that stops right after the last turn's final check is long
  // enough.
  if (!judge.Complete(turns)) {
    return TraceEnds(judge.Turn(), turns, std::ssize(trace));
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult EveryTurnChecksAsTheyCome(const std::function<std::string()>& more,
                                                   const TurnChecks& expected,
                                                   std::optional<std::string_view> lineEnd,
                                                   std::int64_t turns) {
  if (expected.identifiers.empty()) {
    return testing::AssertionSuccess();
  }
  TurnJudge judge(expected, lineEnd);
  std::int64_t checks = 0;
  std::int64_t line = 1;
  // Where the reading is: the word so far, and how many words of its line came before it.
  std::string word;
  // Counts from 0 within a line: words 0 to 2 are the output's numbers, those from 3 on are
  // checks.
  int field = 0;
  // Filled by a line's first three words, then copied into each check of that line.
  Check group{};
  auto const bad = [&](std::string_view what) {
    return testing::AssertionFailure()
           << "line " << line << " of the trace, word " << field + 1 << " \"" << word
           << "\": " << what << ", in turn " << judge.Turn() << " of " << turns;
  };
  // The line's output, then its checks, each taken as it ends.
  auto const end = [&]() -> testing::AssertionResult {
    if (field < 3) {
      long long value = 0;
      auto const [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
      // The number must fill the word, so "12x" fails, and so does the empty word between two
      // spaces.
      if (ec != std::errc() || ptr != word.data() + word.size()) {
        return bad("no number");
      }
      // Flushes and writes come right after the size here, unlike in ParseTrace's records, where
      // they are last.
      long long* const output[] = {&group.outputSize, &group.flushes, &group.writes};
      *output[field] = value;
      return testing::AssertionSuccess();
    }
    // A word spells out only what departs from the usual: one identifier, nothing removed, any
    // window, no answer. The marks have a fixed order, so "200-20er1w!" is 0x200 to 0x20e, remove
    // 1, one window, answered, while "100!w" is refused for the "w" left over.
    Check check = group;
    check.anyWindow = true;
    check.remove = PM_NOREMOVE;
    char const* p = word.data();
    char const* const stop = p + word.size();
    auto const hex = [&](UINT& value) {
      auto const [ptr, ec] = std::from_chars(p, stop, value, 16);
      // Moves p past the digits, so the marks are looked for where the number stopped.
      p = ptr;
      return ec == std::errc();
    };
    if (!hex(check.first)) {
      return bad("no identifier");
    }
    check.last = check.first;
    if (p != stop && *p == '-') {
      ++p;
      if (!hex(check.last)) {
        return bad("no last identifier");
      }
    }
    if (p != stop && *p == 'r') {
      // The remove flags are read in decimal, the identifiers in hexadecimal without a 0x.
      auto const [ptr, ec] = std::from_chars(p + 1, stop, check.remove);
      if (ec != std::errc()) {
        return bad("no remove flags");
      }
      p = ptr;
    }
    if (p != stop && *p == 'w') {
      check.anyWindow = false;
      ++p;
    }
    if (p != stop && *p == '!') {
      check.answer = true;
      ++p;
    }
    if (p != stop) {
      return bad("not a check");
    }
    ++checks;
    return judge.Take(check);
  };
  for (;;) {
    // A piece may end inside a word; word, field and group outlive it, so "10" followed by "0 " is
    // still read as 100.
    std::string const piece = more();
    // A last word with no space or line feed after it is not judged, since it may be cut short.
    if (piece.empty()) {
      return judge.Complete(turns) ? testing::AssertionSuccess()
                                   : TraceEnds(judge.Turn(), turns, checks);
    }
    for (char const c : piece) {
      if (c != ' ' && c != '\n') {
        word += c;
        continue;
      }
      if (auto taken = end(); !taken) {
        return taken;
      }
      // Returns on the first check past the last turn, without waiting for the trace to end.
      if (judge.Through(turns)) {
        return testing::AssertionSuccess();
      }
      word.clear();
      ++field;
      if (c == '\n') {
        // field already counts the word just ended, so a line needs its three numbers and at least
        // one check.
        if (field < 4) {
          return bad("a line without checks");
        }
        field = 0;
        ++line;
      }
    }
  }
}

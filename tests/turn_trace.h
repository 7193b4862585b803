#pragma once

// Reading the loop harness's trace of its queue checks, for the process tests of either platform.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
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
inline std::vector<Check> ParseTrace(const std::string& text) {
  std::vector<Check> checks;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line) && !lines.eof()) {
    std::istringstream fields(line);
    Check check{};
    int anyWindow = 0;
    int answer = 0;
    fields >> check.outputSize >> check.first >> check.last >> check.remove >> anyWindow >>
        answer >> check.flushes >> check.writes;
    if (!fields) {
      break;
    }
    check.anyWindow = anyWindow != 0;
    check.answer = answer != 0;
    checks.push_back(check);
  }
  return checks;
}

// The probe's checks, in order, for what waits in the queue: each of one identifier.
struct TurnChecks {
  std::vector<UINT> identifiers;
  bool lastFinds;  // the last check finds its message waiting; all before it find nothing
};

// Every turn's checks, for each thing the harness can put in the thread's queue first: all eight
// on an empty queue; one when a key press waits; seven, the last finding it, for the middle
// button.
struct WaitingCase {
  const char* waiting;  // the harness's argument; empty: nothing
  TurnChecks checks;
};
// A failed case is named by what waits, rather than shown as bytes.
inline void PrintTo(const WaitingCase& c, std::ostream* out) {
  *out << (*c.waiting != '\0' ? c.waiting : "nothing waiting");
}
inline const TurnChecks nothingWaiting{
    {WM_KEYDOWN, WM_SYSKEYDOWN, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_NCLBUTTONDOWN, WM_NCRBUTTONDOWN,
     WM_MBUTTONDOWN, WM_NCMBUTTONDOWN},
    false};
inline const WaitingCase waitingCases[] = {
    {"", nothingWaiting},
    {"key-down", {{WM_KEYDOWN}, true}},
    {"middle-button",
     {{WM_KEYDOWN, WM_SYSKEYDOWN, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_NCLBUTTONDOWN,
       WM_NCRBUTTONDOWN, WM_MBUTTONDOWN},
      true}},
};

// The first `turns` turns each made exactly `expected`, once, for any window, taking nothing.
// With lineEnd, standard output was a file, and turn n checked with lines 1 to n in it, whole,
// after n flushes where they were counted.
inline testing::AssertionResult EveryTurnChecks(const std::vector<Check>& trace,
                                                const TurnChecks& expected,
                                                std::optional<std::string_view> lineEnd,
                                                std::int64_t turns) {
  std::size_t i = 0;
  long long outputSize = lineEnd ? 0 : -1;
  for (std::int64_t turn = 1; turn <= turns; ++turn) {
    if (lineEnd) {
      outputSize += static_cast<long long>(std::to_string(turn).size() + lineEnd->size());
    }
    for (std::size_t k = 0; k < expected.identifiers.size(); ++k, ++i) {
      if (i == trace.size()) {
        return testing::AssertionFailure() << "the trace ends in turn " << turn << " of " << turns
                                           << ", after " << trace.size() << " checks";
      }
      const Check& check = trace[i];
      UINT const id = expected.identifiers[k];
      bool const answer = expected.lastFinds && k + 1 == expected.identifiers.size();
      bool const flushed = check.flushes == -1 || !lineEnd || check.flushes == turn;
      if (check.outputSize != outputSize || check.first != id || check.last != id ||
          check.remove != PM_NOREMOVE || !check.anyWindow || check.answer != answer || !flushed) {
        // AssertionResult formats each value afresh, so std::hex would not stick: spell it out.
        auto const hex = [](UINT value) {
          std::ostringstream text;
          text << "0x" << std::hex << value;
          return text.str();
        };
        bool const counted = check.flushes != -1;
        return testing::AssertionFailure()
               << "turn " << turn << ", check " << k + 1 << ": made with " << check.outputSize
               << " bytes out, for " << hex(check.first) << "-" << hex(check.last) << ", remove "
               << check.remove << (check.anyWindow ? ", any window" : ", one window") << ", answer "
               << check.answer << (counted ? ", " + std::to_string(check.flushes) + " flushes" : "")
               << "; expected " << outputSize << " bytes out, for " << hex(id)
               << " alone, remove 0, any window, answer " << answer
               << (counted ? ", " + std::to_string(turn) + " flushes" : "");
      }
    }
  }
  return testing::AssertionSuccess();
}

#include "turn_trace.h"

#include <algorithm>
#include <cstddef>
#include <sstream>

#include "probe_order.h"

std::vector<Check> ParseTrace(const std::string& text) {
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

TurnChecks ChecksFinding(UINT found) {
  // NOLINTNEXTLINE(readability-qualified-auto): an iterator, a pointer in some libraries only
  auto const end = std::find(probeOrder.begin(), probeOrder.end(), found);
  bool const finds = end != probeOrder.end();
  return {{probeOrder.begin(), finds ? end + 1 : end}, finds};
}

TurnChecks NothingWaiting() { return {{probeOrder.begin(), probeOrder.end()}, false}; }

testing::AssertionResult EveryTurnChecks(const std::vector<Check>& trace,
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

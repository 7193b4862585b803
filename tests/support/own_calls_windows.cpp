// Nothing under Wine counts or traces counter.exe's own CPU time or calls: the shared tests leave
// them out on Windows (LeftOut::ProgramsOwnCalls), so this side is never asked of them.
#include "own_calls.h"
#include "shared_cases.h"

namespace suite {

Launch OwnCalls::Watching(Launch launch) const { return launch; }

testing::AssertionResult OwnCalls::TurnOnWithNoWriteAfterAFailedOne(const Process&) const {
  return testing::AssertionFailure() << WhyLeftOutHere(LeftOut::ProgramsOwnCalls).value_or("");
}

testing::AssertionResult OwnCalls::OnlyWritesWhileReading(Process& program, Fd out,
                                                          std::size_t size,
                                                          std::string& output) const {
  output = Read(out, size);
  if (!program.Kill()) return testing::AssertionFailure() << "it did not end";
  // Shown in the test's result, as a skip would show it.
  std::string const why(WhyLeftOutHere(LeftOut::ProgramsOwnCalls).value_or(""));
  testing::Test::RecordProperty("left out", why);
  return testing::AssertionSuccess() << "its calls left out: " << why;
}

std::string OwnCalls::Errors(Fd err) const { return Read(err, 4096); }

}  // namespace suite

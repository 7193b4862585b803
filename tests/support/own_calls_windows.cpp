// Nothing under Wine counts counter.exe's own CPU time or writes: the shared tests leave them out
// on Windows (LeftOut::ProgramsOwnCalls), so this side is never asked.
#include "own_calls.h"
#include "shared_cases.h"

namespace suite {

Launch OwnCalls::Watching(Launch launch) const { return launch; }

testing::AssertionResult OwnCalls::TurnOnWithNoWriteAfterAFailedOne(const Process&) const {
  return testing::AssertionFailure() << WhyLeftOutHere(LeftOut::ProgramsOwnCalls).value_or("");
}

}  // namespace suite

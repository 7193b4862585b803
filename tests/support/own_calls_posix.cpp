#include <algorithm>
#include <optional>
#include <vector>

#include "emulation.h"
#include "own_calls.h"
#include "proc_files.h"
#include "waits.h"

namespace suite {

Launch OwnCalls::Watching(Launch launch) const { return log_.Logging(std::move(launch)); }

testing::AssertionResult OwnCalls::TurnOnWithNoWriteAfterAFailedOne(const Process& program) const {
  auto const failed = [&] {
    std::vector<TracedCall> const calls = log_.Calls();
    return std::any_of(calls.begin(), calls.end(), [](const TracedCall& call) {
      return WritesOutput(call) && call.result.value_or(0) < 0;
    });
  };
  if (Emulated() && !WaitUntil(failed)) {
    return testing::AssertionFailure() << "no failed write in the emulator's log";
  }
  pid_t const pid = program.Pid();
  auto const ticks = [&] { return CpuTicks(pid); };
  if (!WaitUntil([&] { return ticks().value_or(0) >= 2; })) {
    return testing::AssertionFailure() << "not turning the loop";
  }
  std::optional<long long> const before = ticks();
  std::optional<long long> const writes = ProcIo(pid, "syscw");
  if (!before || !writes) return testing::AssertionFailure() << "/proc/" << pid << " is unreadable";
  if (!WaitUntil([&] { return ticks().value_or(0) >= *before + 20; })) {
    return testing::AssertionFailure() << "not turning the loop";
  }
  if (!Emulated()) {
    std::optional<long long> const now = ProcIo(pid, "syscw");
    if (now != writes) {
      return testing::AssertionFailure()
             << "wrote again after a failed write: " << now.value_or(-1) - *writes << " writes";
    }
    return testing::AssertionSuccess();
  }
  std::vector<TracedCall> const calls = log_.Calls();
  if (testing::AssertionResult const nothing = OneFailedWriteThenNothing(calls); !nothing) {
    return nothing;
  }
  return OnlyStartUpThenWrites(calls, ProgramSyscall("rseq"));
}

}  // namespace suite

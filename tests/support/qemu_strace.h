#pragma once

// The emulated program's own system calls, as qemu-user's -strace (QEMU_STRACE) logs them: the
// host kernel sees only the emulator, so this is where an emulated lane sees what the program
// asks of the kernel.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace suite {

struct TracedCall {
  std::string name;  // "write"; a call qemu has no name for: "syscall N"
  std::string args;  // as logged, between the parentheses
  // What it returned; nothing if the log ends before its return (the process ended in it).
  std::optional<long long> result;
  int error = 0;  // errno, when the result is -1
};

// The calls of a log, in order. Signal deliveries and lines of no call are left out.
std::vector<TracedCall> ParseStrace(std::string_view log);

// The nth argument (from 0) of a call, as logged.
std::string Argument(const TracedCall& call, std::size_t index);

// A write to standard output.
bool WritesOutput(const TracedCall& call);

// Start-up makes only what the C run time's start makes (loading, its memory, its stat and
// TCGETS of standard output, `rseq` being the number qemu has no name for); from the first write
// to standard output on, nothing but writes to it, and none once one has failed.
testing::AssertionResult OnlyStartUpThenWrites(const std::vector<TracedCall>& calls, int rseq);

// Each write to standard output handed it exactly one whole line of `output`, in order: as many
// completed writes as lines, each of its line's size and returning it. A write the log shows
// begun but not returned may have reached the output.
testing::AssertionResult OneWriteALine(const std::vector<TracedCall>& calls,
                                       std::string_view output);

// A write to standard output failed, and no call of any kind came after the first that did.
testing::AssertionResult OneFailedWriteThenNothing(const std::vector<TracedCall>& calls);

// From its first write to standard output on, no call that maps, unmaps, moves or grows memory.
testing::AssertionResult NoMemoryCallAfterItsFirstLine(const std::vector<TracedCall>& calls);

// Where a lane is emulated, the program's calls as its emulator logs them, to the program's
// standard error, which becomes a file of the test's: a log in a file the emulator opened itself
// would take a closed standard output's descriptor. A write of the program's own to standard error
// shows in the log.
class EmulatorLog {
 public:
  EmulatorLog() = default;
  EmulatorLog(const EmulatorLog&) = delete;
  EmulatorLog& operator=(const EmulatorLog&) = delete;
  ~EmulatorLog() = default;
  // The launch, its emulator told to log here; natively as it is.
  [[nodiscard]] Launch Logging(Launch launch) const;
  // The calls logged so far, and the log's size; nothing if it cannot be read.
  [[nodiscard]] std::vector<TracedCall> Calls() const { return ParseStrace(file_.Contents()); }
  [[nodiscard]] std::optional<long long> Size() const { return file_.Size(); }

 private:
  TempFile file_;
};

}  // namespace suite

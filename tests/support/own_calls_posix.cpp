/*
 * Judges a running program by the system calls it makes, with a different source of evidence
 * natively and under emulation. Natively it compares counters from /proc or traces a stretch of
 * calls; under emulation it reads the emulator's log, which is filled only if the program was
 * started with the launch that Watching returned. CPU ticks serve in both cases to show that the
 * program is still turning its loop.
 */
#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "emulation.h"
#include "own_calls.h"
#include "proc_files.h"
#include "syscall_trace.h"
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
  // The log can show the failed write itself, so under emulation the measurement starts only after
  // it; natively CPU time has to do.
  if (Emulated() && !WaitUntil(failed)) {
    return testing::AssertionFailure() << "no failed write in the emulator's log";
  }
  pid_t const pid = program.Pid();
  auto const ticks = [&] { return CpuTicks(pid); };
  if (!WaitUntil([&] { return ticks().value_or(0) >= 2; })) {
    return testing::AssertionFailure() << "not turning the loop";
  }
  std::optional<long long> const before = ticks();
  // Taken after two ticks of CPU time; a single write in the 20 ticks that follow makes the two
  // counts differ.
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
  // Read again after the 20 ticks, so that the log also covers the time in which the program
  // turned without writing.
  std::vector<TracedCall> const calls = log_.Calls();
  if (testing::AssertionResult const nothing = OneFailedWriteThenNothing(calls); !nothing) {
    return nothing;
  }
  return OnlyStartUpThenWrites(calls, ProgramSyscall("rseq"));
}

testing::AssertionResult OwnCalls::OnlyWritesWhileReading(Process& program, Fd out,
                                                          std::size_t size,
                                                          std::string& output) const {
  constexpr long long window = 10000;    // lines traced, of the many read
  constexpr std::size_t startUp = 4096;  // bytes read before: once it writes, it has started
  // Tracing needs at least 4096 + 20 * 10000 = 204096 bytes, so that the reader still has output
  // to take through the whole window, even at 20 bytes a line. Natively a smaller size is a
  // failure, though the program is read and ended first.
  if (Emulated() || size < startUp + 20 * window) {
    output = Read(out, size);
    if (!program.Kill()) return testing::AssertionFailure() << "it did not end";
    if (!Emulated()) return testing::AssertionFailure() << "too little output to trace";
    return OnlyStartUpThenWrites(log_.Calls(), ProgramSyscall("rseq"));
  }
  output = Read(out, startUp);
  // The reader thread inherits SIGCHLD blocked, so each stop's signal waits for the tracer.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigset_t before;
  // Must come before the thread is created, since a thread takes its mask from its creator; this
  // thread's old mask is put back after the join.
  pthread_sigmask(SIG_BLOCK, &child, &before);
  std::string rest;
  // Reading has to go on during the trace: with nobody emptying the pipe the program would block
  // in a write and the window would never fill. The lambda uses output.size(), so output must not
  // change before the join.
  std::thread reader([&] { rest = Read(out, size - output.size()); });
  std::map<std::string, long long> calls;
  testing::AssertionResult traced = TraceSystemCalls(program.Pid(), window, calls);
  reader.join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  output += rest;
  // Ended before the trace is judged, so a failed trace does not leave it running.
  if (!program.Kill()) return testing::AssertionFailure() << "it did not end";
  if (!traced) return traced;
  // The whole map is compared: one call of another kind, or a write to another descriptor, adds a
  // key and fails the check.
  if (calls != std::map<std::string, long long>{{"write to 1", window}}) {
    return testing::AssertionFailure() << "calls over " << window << " lines: " << Show(calls);
  }
  return testing::AssertionSuccess() << window << " writes to standard output, nothing else";
}

std::string OwnCalls::Errors(Fd err) const {
  if (!Emulated()) return Read(err, 4096);
  std::string errors;
  for (const TracedCall& call : log_.Calls()) {
    // Argument 0 is the descriptor and argument 1 the text; the pieces are joined in the order of
    // the log.
    if (call.name == "write" && Argument(call, 0) == "2") errors += Argument(call, 1);
  }
  return errors;
}

}  // namespace suite

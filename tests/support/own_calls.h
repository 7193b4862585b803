#pragma once

// What can be seen from outside of a started program's own calls, the way the lane can see them:
// natively the kernel's counts of its CPU time and writes and its calls traced (ptrace); under
// emulation, where those are the emulator's, its log of the program's calls (qemu_strace.h).
// Windows leaves it out (LeftOut::ProgramsOwnCalls).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "child_process.h"
#ifndef _WIN32
#include "qemu_strace.h"
#endif

namespace suite {

class OwnCalls {
 public:
  OwnCalls() = default;
  OwnCalls(const OwnCalls&) = delete;
  OwnCalls& operator=(const OwnCalls&) = delete;
  ~OwnCalls() = default;
  // The launch, its calls watched from its start.
  [[nodiscard]] Launch Watching(Launch launch) const;
  // Its output failing, it turns on (its CPU time grows by a fifth of a second, thousands of turns
  // with a write each) with no write after its first failed one; under emulation, with no call at
  // all, and none but those of the C run time's start before its first write.
  [[nodiscard]] testing::AssertionResult TurnOnWithNoWriteAfterAFailedOne(
      const Process& program) const;
  // Reads `size` bytes of its output into `output`, then ends it: once it writes, it makes no call
  // but its writes to standard output (natively over a stretch of lines traced, under emulation
  // the whole log). Where the list leaves its calls out, only reads and ends it.
  testing::AssertionResult OnlyWritesWhileReading(Process& program, Fd out, std::size_t size,
                                                  std::string& output) const;
  // What it wrote to standard error, given it as `err`: under emulation, the log holds that.
  [[nodiscard]] std::string Errors(Fd err) const;

 private:
#ifndef _WIN32
  EmulatorLog log_;
#endif
};

}  // namespace suite

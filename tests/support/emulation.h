#pragma once

// What the tests know of the machine the program and the harness are built for, from the lane
// whose run this is: its test preset names the emulator they start under and the machine's facts
// in the environment. A natively built test program runs every lane's programs, so none of this
// comes from its own build. Under emulation the host kernel's view of such a process (its /proc
// files: signal sets, context switches, system calls, I/O counts, CPU time, memory) is the
// emulator's, not the program's.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace suite {

// The emulator's command, its program found in PATH, then its arguments (COUNTER_EMULATOR, the
// words joined by ';'); empty where the programs are this machine's.
const std::vector<std::string>& Emulator();
inline bool Emulated() { return !Emulator().empty(); }

// The program's machine stores words big end first (COUNTER_BYTE_ORDER "big" or "little"; this
// machine's where no lane says).
bool ProgramIsBigEndian();

// The number of a system call of the program's machine (COUNTER_SYSCALL_<NAME>, e.g.
// COUNTER_SYSCALL_RSEQ), which its emulator logs as "Unknown syscall N" when it has no name for it.
int ProgramSyscall(std::string_view name);

// Where in PATH `program` is; empty if nowhere.
std::string FindProgram(const std::string& program);

// How a test says what it leaves out under emulation, in its skip: ctest reports it not run.
constexpr std::string_view leftOutUnderEmulation = "left out under emulation: ";

}  // namespace suite

// Ends the test here, skipped, under emulation, saying what it leaves out; a macro, as the skip
// must return from the test's own body.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_UNDER_EMULATION(what)                              \
  do {                                                          \
    if (::suite::Emulated()) {                                  \
      GTEST_SKIP() << ::suite::leftOutUnderEmulation << (what); \
    }                                                           \
  } while (false)

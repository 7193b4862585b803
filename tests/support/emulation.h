#pragma once

// Whether the build's programs run under an emulator: a build for another instruction set. The
// host kernel's view of such a process (its /proc files: signal sets, context switches, system
// calls, I/O counts, CPU time, memory) is the emulator's, not the program's.
#include <gtest/gtest.h>

#include <string_view>

namespace suite {

#ifdef COUNTER_EMULATOR
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif

// How a test says what it leaves out under emulation, in its skip: ctest reports it not run.
constexpr std::string_view leftOutUnderEmulation = "left out under emulation: ";

}  // namespace suite

// Ends the test here, skipped, under emulation, saying what it leaves out; a macro, as the skip
// must return from the test's own body.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_UNDER_EMULATION(what)                              \
  do {                                                          \
    if (::suite::emulated) {                                    \
      GTEST_SKIP() << ::suite::leftOutUnderEmulation << (what); \
    }                                                           \
  } while (false)

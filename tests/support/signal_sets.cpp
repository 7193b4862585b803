/*
 * Turns signal masks into names and lists into masks, and compares a process's three sets in /proc
 * with those a test expects. In every mask, signal N is bit N - 1. HasSignals compares whole
 * masks, so one extra signal fails it as surely as a missing one.
 */
#include "signal_sets.h"

#include <signal.h>

#include <cstring>
#include <optional>
#include <utility>

#include "proc_files.h"

namespace suite {

std::string SignalName(int signal) {
  char const* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

std::string SignalNames(std::uint64_t mask) {
  std::string names;
  for (int signal = 1; signal <= 64; ++signal) {
    // Bit 0 is signal 1: mask 0x1001 has bits 0 and 12 set, so it reads "SIGHUP SIGPIPE".
    if ((mask >> (signal - 1) & 1U) != 0) names += (names.empty() ? "" : " ") + SignalName(signal);
  }
  return names.empty() ? "none" : names;
}

std::uint64_t MaskOf(const std::vector<int>& signals) {
  std::uint64_t mask = 0;
  // The 64-bit one lets the shift reach signal 64; signals must lie from 1 to 64.
  for (int const signal : signals) mask |= std::uint64_t{1} << (signal - 1);
  return mask;
}

std::vector<int> GlibcsOwnSignals() {
  sigset_t all;
  sigfillset(&all);
  std::vector<int> own;
  for (int signal = 1; signal < SIGRTMIN; ++signal) {
    if (sigismember(&all, signal) == 0) own.push_back(signal);
  }
  return own;
}

const std::vector<int> runTimeHandlers =
#ifdef __SANITIZE_ADDRESS__
    {SIGBUS, SIGFPE, SIGSEGV};
#else
    {};
#endif

testing::AssertionResult HasSignals(pid_t pid, std::uint64_t ignored, std::uint64_t blocked,
                                    std::uint64_t caught) {
  const std::pair<const char*, std::uint64_t> sets[] = {
      {"SigIgn", ignored}, {"SigBlk", blocked}, {"SigCgt", caught}};
  std::string wrong;
  for (const auto& [field, expected] : sets) {
    std::optional<std::string> const text = ProcStatus(pid, field);
    if (!text) return testing::AssertionFailure() << "/proc/" << pid << "/status is unreadable";
    // The field is hexadecimal without a prefix, hence base 16. A difference is only noted here,
    // so that one failure reports all three sets.
    std::uint64_t const mask = std::stoull(*text, nullptr, 16);
    if (mask != expected) {
      wrong += std::string("\n  ") + field + ": " + SignalNames(mask) + "; expected " +
               SignalNames(expected);
    }
  }
  if (!wrong.empty()) return testing::AssertionFailure() << "its signals differ:" << wrong;
  return testing::AssertionSuccess();
}

}  // namespace suite

#pragma once

// Signal sets as /proc/PID/status gives them ("SigIgn: 0000000000001001"), by name.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace suite {

// SIGINT, or "signal N" for one with no name.
std::string SignalName(int signal);

// The signals of a mask, by name; "none" for none.
std::string SignalNames(std::uint64_t mask);

std::uint64_t MaskOf(const std::vector<int>& signals);

// The two signals glibc keeps for itself, below SIGRTMIN: sigfillset leaves them out, and
// posix_spawn starts every program with both ignored.
std::vector<int> GlibcsOwnSignals();

// The handlers the sanitizers' run time installs for itself: the one thing it may change.
extern const std::vector<int> runTimeHandlers;

// Its ignored, blocked and caught signals are exactly these, every signal there is.
testing::AssertionResult HasSignals(pid_t pid, std::uint64_t ignored, std::uint64_t blocked,
                                    std::uint64_t caught);

}  // namespace suite

#pragma once

// A process's system calls as a debugger sees them, through ptrace.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace suite {

// The system calls the process makes from now until it has made `writes` write calls: "write to
// N" by descriptor, any other by number. It is left running, no longer traced.
testing::AssertionResult TraceSystemCalls(pid_t pid, long long writes,
                                          std::map<std::string, long long>& calls);

// Such counts as "name: count, ...".
std::string Show(const std::map<std::string, long long>& counts);

}  // namespace suite

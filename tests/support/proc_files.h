#pragma once

// What Linux's /proc tells of a running process; nothing where it cannot be read.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace suite {

std::optional<std::string> ReadFile(const std::string& path);

// A counter of the process's I/O as the kernel keeps it (syscw: write calls, wchar: bytes).
std::optional<long long> ProcIo(pid_t pid, const std::string& field);

// A field of /proc/PID/status, as it stands after the colon.
std::optional<std::string> ProcStatus(pid_t pid, std::string_view field);

// A field of /proc/PID/status that is a number ("VmRSS: 1234 kB" gives 1234).
std::optional<long long> StatusNumber(pid_t pid, std::string_view field);

// User and system CPU time of the process, in clock ticks.
std::optional<long long> CpuTicks(pid_t pid);

// The state of the process as /proc/PID/stat gives it: R running, S sleeping, T stopped...
char ProcState(pid_t pid);

// The system call the process is in, as /proc/PID/syscall gives it: its number and the first
// argument ("1 0x1" on x86-64: write to standard output). Empty while it runs in user space.
std::optional<std::string> BlockedIn(pid_t pid);

}  // namespace suite

#pragma once

// What a user or the launcher sees of a running process from outside, each attribute read as
// text, so that a mismatch shows both values; "unreadable: REASON" where it cannot be read.
#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace suite {

std::string ProcessGroupOf(pid_t pid);
std::string SessionOf(pid_t pid);
std::string NiceOf(pid_t pid);

// Every resource limit there is, by name (RLIMIT_CORE...).
const std::vector<std::pair<int, const char*>>& ResourceLimits();
std::string LimitOf(pid_t pid, int resource);
std::string ShowLimit(const rlimit& limit);

// Its name as ps shows it (/proc/PID/comm), and its arguments (/proc/PID/cmdline).
std::string NameOf(pid_t pid);
std::string ShowName(const std::string& executed);
std::string CommandLineOf(pid_t pid);
std::string ShowCommandLine(const std::vector<std::string>& args);

std::string SchedulingOf(pid_t pid);
std::string ShowScheduling(int policy, int priority);

std::string UmaskOf(pid_t pid);
std::string ShowUmask(mode_t mask);

std::string FolderOf(pid_t pid);

// Its open descriptors, each with what it is (as /proc/PID/fd links show it).
std::string DescriptorsOf(pid_t pid);
// What each of these descriptors of ours is, under the number given.
std::string ShowDescriptors(const std::vector<std::pair<int, int>>& givenAsOurs);

// The modes and window size of the terminal that `fd` of ours is open on.
std::string TerminalModesOf(int fd);

std::string TracerOf(pid_t pid);
// Whether it may be traced and leave a core (its dumpable flag): "yes" or "no".
std::string DumpableOf(pid_t pid);

}  // namespace suite

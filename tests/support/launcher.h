#pragma once

// A launcher that sets on the program what a shell, nice, chrt, ulimit, umask or make may set
// before it starts one: its descriptors, process group, nice value, scheduling policy, resource
// limits, umask, folder and signals. A fork of ours makes each change on itself and then
// executes the program, which so starts with all of them and is our child.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace suite {

struct Given {
  std::vector<std::string> args{};  // the program's path, then its arguments
  // Each descriptor it has, by number, a copy of this one of ours: it has no other.
  std::vector<std::pair<int, Fd>> fds{};
  bool ownGroup = false;  // a process group of its own, as a shell gives a job
  std::optional<int> nice{};
  std::optional<int> policy{};  // with priority 0
  std::vector<std::pair<int, rlimit>> limits{};
  std::optional<mode_t> umask{};
  const char* directory = nullptr;
  // Without CAP_SYS_PTRACE in its bounding set even if we are root: a program of root's has every
  // other capability, and the test drops this one for a while to see what a user sees.
  bool withoutPtraceCapability = false;
  // These ignored and these blocked; every other signal has its default action.
  std::vector<int> ignored{};
  std::vector<int> blocked{};
};

// Started, or the test ends with the step that failed; killed and reaped when done with.
class Launched {
 public:
  explicit Launched(const Given& given);
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  ~Launched();

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // What was executed: the arguments, through the emulator under emulation.
  [[nodiscard]] const std::vector<std::string>& Command() const { return command_; }
  // Sends `signal` and tells the wait status it ended with (nothing: it did not end).
  std::optional<int> EndWith(int signal);

 private:
  std::vector<std::string> command_;
  pid_t pid_ = -1;
};

// Sends `signal` to the child `pid` and reaps it: the wait status it ended with, and `pid` then
// -1 (nothing: it did not end).
std::optional<int> EndChild(pid_t& pid, int signal);

}  // namespace suite

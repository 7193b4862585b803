#pragma once

// The program as a shell's foreground job on a terminal. A session leader of ours stands in for
// the shell: it takes the terminal as its controlling one, starts the program in a process group
// of its own on it and makes that group the terminal's foreground one. So the group is not
// orphaned, and Ctrl+Z stops it as in a shell. As a shell does, the leader passes a hangup on to
// the job; it tells us the job's pid and, once it has ended, its wait status, and reaps it only
// when we are done with it, so that until then the pid is still the job's to signal.
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "child_process.h"
#include "terminal.h"

namespace suite {

class Spawn;

class ForegroundJob {
 public:
  // Its streams are the terminal; launch.streams is not used.
  ForegroundJob(const Terminal& terminal, const Launch& launch);
  ForegroundJob(const ForegroundJob&) = delete;
  ForegroundJob& operator=(const ForegroundJob&) = delete;
  ~ForegroundJob();

  [[nodiscard]] bool Running() const { return pid_.has_value(); }
  [[nodiscard]] pid_t Pid() const { return pid_.value_or(-1); }

  // Sends a signal to its process group, as `kill %1` and `fg` do; false if it has ended.
  bool Signal(int signal);

  // Its wait status once it has ended, or nothing if it still runs after `timeout`.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

  std::optional<int> EndWith(int signal);

 private:
  // The leader, in the child of fork: it never returns.
  [[noreturn]] static void Lead(const char* terminal, int report, int hold, Spawn& job);

  // Tells the leader we are done and reaps it, which reaps the job.
  void End();

  pid_t leader_ = -1;
  int report_ = -1;  // from the leader: the job's pid, then its wait status
  int hold_ = -1;    // to the leader: closed when we are done with the job
  std::optional<pid_t> pid_;
};

}  // namespace suite

#pragma once

// A program whose every system call but its writes to standard output the kernel reports to us
// as it makes it, holding the call until we let it go on: a seccomp filter with a listener. Its
// writes cost nothing more, so a run of a million lines is watched whole, which no trace of
// every call affords; and it sees what the program asks for, not how the kernel schedules it.
#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace suite {

class ReportedCalls {
 public:
  // Starts args[0] directly (under an emulator the calls would be the emulator's) with these
  // standard input and output, our standard error and no other descriptor of ours, every signal
  // at its default; or the test ends with what failed.
  ReportedCalls(const std::vector<std::string>& args, Fd in, Fd out);
  ReportedCalls(const ReportedCalls&) = delete;
  ReportedCalls& operator=(const ReportedCalls&) = delete;
  ~ReportedCalls();

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // How many calls it has made so far, from its exec on.
  [[nodiscard]] std::size_t Made() const;
  // Those after the first `made`, "system call N" by number.
  [[nodiscard]] std::map<std::string, long long> Since(std::size_t made) const;
  // Sends `signal` and tells the wait status it ended with (nothing: it did not end).
  std::optional<int> EndWith(int signal);

 private:
  void Serve();

  pid_t pid_ = -1;
  int listener_ = -1;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<long long> calls_;
  std::thread server_;
};

}  // namespace suite

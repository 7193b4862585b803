#pragma once

// How every program the POSIX tests start is spawned, as a child of ours or as a terminal's
// foreground job: its streams, its folder, its signal dispositions and mask, its command.
#include <signal.h>
#include <spawn.h>

#include <array>
#include <string>
#include <vector>

#include "child_process.h"

namespace suite {

class Spawn {
 public:
  enum class As {
    Child,          // with the launch's streams
    ForegroundJob,  // with the caller's, in a process group of its own made the terminal's
  };
  // All it needs is made here: Start only makes system calls, so it can run after a fork.
  Spawn(const Launch& launch, As as);
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  ~Spawn();

  // Starts it; 0 or the error number.
  int Start(pid_t& pid);
  [[nodiscard]] const std::string& Program() const { return command_.front(); }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  std::vector<std::string> command_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::vector<int> ignored_;
  std::array<struct sigaction, NSIG> before_{};
};

}  // namespace suite

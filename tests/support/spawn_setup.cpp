#include "spawn_setup.h"

#include <unistd.h>

#include "emulation.h"

// POSIX has the program declare it; glibc's <unistd.h> does too, under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace suite {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** var = environ; *var != nullptr; ++var) {
    env.emplace_back(*var);
  }
  return env;
}

namespace {

// The strings as exec takes argv and envp: their C forms, then a null; valid while they live.
std::vector<char*> ExecArray(std::vector<std::string>& strings) {
  std::vector<char*> array;
  array.reserve(strings.size() + 1);
  for (std::string& s : strings) array.push_back(s.data());
  array.push_back(nullptr);
  return array;
}

// The command that starts launch.args: the program or the harness goes through the lane's
// emulator, with the arguments it needs, where the lane has one. The emulator passes its whole
// environment on, so the program's is the one the launch gives.
std::vector<std::string> Command(const Launch& launch) {
  std::vector<std::string> command;
  if (!launch.native) command = Emulator();
  command.insert(command.end(), launch.args.begin(), launch.args.end());
  return command;
}

}  // namespace

Spawn::Spawn(const Launch& launch, As as)
    : command_(Command(launch)),
      env_(launch.env.value_or(CurrentEnvironment())),
      argv_(ExecArray(command_)),
      envp_(ExecArray(env_)),
      ignored_(launch.ignored) {
  posix_spawn_file_actions_init(&actions_);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (as == As::Child) {
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[] = {launch.streams.in, launch.streams.out, launch.streams.err};
    for (int i = 0; i < 3; ++i) {
      if (sources[i] == closedFd) {
        posix_spawn_file_actions_addclose(&actions_, targets[i]);
      } else if (sources[i] != targets[i]) {
        posix_spawn_file_actions_adddup2(&actions_, sources[i], targets[i]);
      }
    }
  } else {
    posix_spawn_file_actions_addtcsetpgrp_np(&actions_, STDIN_FILENO);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (launch.directory != nullptr) {
    posix_spawn_file_actions_addchdir_np(&actions_, launch.directory);
  }
  // Whatever the test runner ignores or blocks, the program starts with the defaults, but for
  // what the launch asks: an ignored disposition survives exec, so Start makes it ours meanwhile.
  posix_spawnattr_init(&attr_);
  sigset_t signals;
  sigfillset(&signals);
  for (int const signal : ignored_) sigdelset(&signals, signal);
  posix_spawnattr_setsigdefault(&attr_, &signals);
  sigemptyset(&signals);
  for (int const signal : launch.blocked) sigaddset(&signals, signal);
  posix_spawnattr_setsigmask(&attr_, &signals);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setflags(&attr_, flags);
}

Spawn::~Spawn() {
  posix_spawnattr_destroy(&attr_);
  posix_spawn_file_actions_destroy(&actions_);
}

int Spawn::Start(pid_t& pid) {
  for (int const signal : ignored_) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal, &ignore, &before_.at(static_cast<std::size_t>(signal)));
  }
  int const error = posix_spawn(&pid, argv_[0], &actions_, &attr_, argv_.data(), envp_.data());
  for (int const signal : ignored_) {
    sigaction(signal, &before_.at(static_cast<std::size_t>(signal)), nullptr);
  }
  return error;
}

}  // namespace suite

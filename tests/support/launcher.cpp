/*
 * Each launch forks, and the fork changes its own attributes step by step and then executes the
 * program. A close-on-exec pipe carries the outcome back: end of file means the program has
 * started, while a record names the step that failed and its errno. The parent waits for that
 * word, so a constructed object holds a child that is already past its exec. The pid is kept until
 * the child is reaped, then becomes -1, which stops the destructor from signalling it again.
 */
#include "launcher.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "emulation.h"

namespace suite {

namespace {

// As Spawn starts the program or the harness: through the lane's emulator, if it has one.
std::vector<std::string> Executed(const std::vector<std::string>& args) {
  std::vector<std::string> command = Emulator();
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Indexed by the step counter in Become, so the order here must match its increments: a failed
// chdir reports step 8, which is "folder".
constexpr std::array steps = {"signals",     "process group", "nice value",     "scheduling policy",
                              "descriptors", "capabilities",  "resource limit", "umask",
                              "folder",      "exec"};

// Small enough for a pipe to take in one piece, so the parent reads a whole record or none.
struct Failure {
  int step;
  int error;
};

// The fork's part: each change on itself, then the program; a failure is told on `report`.
[[noreturn]] void Become(const Given& given, char* const* argv, int report) {
  int step = 0;
  auto const check = [&](bool done) {
    if (!done) {
      Failure const failure{step, errno};
      write(report, &failure, sizeof failure);
      _exit(127);
    }
  };
  sigset_t all;
  sigfillset(&all);
  for (int signal = 1; signal < NSIG; ++signal) {
    // The actions of SIGKILL and SIGSTOP cannot be changed, and glibc's sigfillset leaves out the
    // signals it keeps for itself, which sigaction would refuse.
    if (signal == SIGKILL || signal == SIGSTOP || sigismember(&all, signal) != 1) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int const ignored : given.ignored) {
      if (ignored == signal) action.sa_handler = SIG_IGN;
    }
    check(sigaction(signal, &action, nullptr) == 0);
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int const signal : given.blocked) sigaddset(&blocked, signal);
  // Ignored signals and the mask both survive exec, so what the test process itself ignores or
  // blocks would otherwise reach the program.
  check(sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0);
  ++step;
  check(!given.ownGroup || setpgid(0, 0) == 0);
  ++step;
  check(!given.nice || setpriority(PRIO_PROCESS, 0, *given.nice) == 0);
  ++step;
  sched_param const priority{};
  check(!given.policy || sched_setscheduler(0, *given.policy, &priority) == 0);
  ++step;
  // Copies above any number given, all closed on exec but those put in place.
  int above = 0;
  // With 0, 1 and 5 given, copies start at 6. Copying first lets the pairs swap numbers: no dup2
  // below can overwrite a source still to be placed.
  for (const auto& fd : given.fds) above = std::max(above, fd.first + 1);
  std::vector<int> copies;
  for (const auto& fd : given.fds) {
    copies.push_back(fcntl(fd.second, F_DUPFD_CLOEXEC, above));
    check(copies.back() >= 0);
  }
  // Marks them instead of closing them, as the copies and the report pipe are still needed until
  // exec.
  check(close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    // dup2 clears close-on-exec on the new number; source and target always differ here, as every
    // copy is at or above `above`.
    check(dup2(copies[i], given.fds[i].first) == given.fds[i].first);
  }
  ++step;
  // Root's CAP_SYS_PTRACE would let the test read what only a dumpable process shows; one
  // without CAP_SETPCAP (not root) gets no capabilities from exec anyway.
  check(!given.withoutPtraceCapability || prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE) == 0 ||
        errno == EPERM);
  ++step;
  // Comes after the descriptors: a low RLIMIT_NOFILE set earlier could make the copies fail.
  for (const auto& [resource, limit] : given.limits) {
    check(setrlimit(resource, &limit) == 0);
  }
  ++step;
  if (given.umask) umask(*given.umask);
  ++step;
  // A relative program path is resolved from this folder, since execv runs after the change.
  check(given.directory == nullptr || chdir(given.directory) == 0);
  ++step;
  execv(argv[0], argv);
  check(false);
  _exit(127);
}

}  // namespace

Launched::Launched(const Given& given) : command_(Executed(given.args)) {
  std::vector<char*> argv;
  for (std::string& arg : command_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  pid_t const pid = fork();
  if (pid == 0) {
    close(report[0]);
    Become(given, argv.data(), report[1]);
  }
  int const forkError = errno;
  // While our own write end is open, the read below could never see end of file.
  close(report[1]);
  Failure failure{};
  ssize_t const got = pid < 0 ? 0 : read(report[0], &failure, sizeof failure);
  close(report[0]);
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(forkError));
  if (got != 0) {
    // It closed the pipe on exec, or told what failed.
    waitpid(pid, nullptr, 0);
    // The child is reaped here because a constructor that throws has no destructor run for it.
    throw std::runtime_error("cannot launch " + command_.front() + ": " +
                             (got == sizeof failure
                                  ? std::string(steps.at(static_cast<std::size_t>(failure.step))) +
                                        ": " + std::strerror(failure.error)
                                  : "no word from the launcher"));
  }
  pid_ = pid;
}

Launched::~Launched() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Launched::EndWith(int signal) { return EndChild(pid_, signal); }

std::optional<int> EndChild(pid_t& pid, int signal) {
  // Zero or a negative pid would make kill address a whole group or every process we may signal.
  if (pid <= 0 || kill(pid, signal) != 0) return std::nullopt;
  std::optional<int> status;
  WaitUntil([&] {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) != pid) return false;
    pid = -1;
    status = wstatus;
    return true;
  });
  return status;
}

}  // namespace suite

/*
 * Runs a program as a terminal's foreground job through a forked session leader and two pipes. On
 * the report pipe the leader sends one int for the start, the job's pid or a negated errno, and
 * later a second int, the wait status. The hold pipe carries no data: closing our end tells the
 * leader to kill and reap the job and exit. Until then an ended job stays a zombie, so its pid
 * cannot pass to another process while we may still signal it.
 */
#include "foreground_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "spawn_setup.h"

namespace suite {

ForegroundJob::ForegroundJob(const Terminal& terminal, const Launch& launch) {
  // All the leader needs is made here: after fork it only makes system calls and the spawn.
  Spawn job(launch, Spawn::As::ForegroundJob);
  int report[2];
  int hold[2];
  if (pipe2(report, O_CLOEXEC) == 0 && pipe2(hold, O_CLOEXEC) == 0) {
    leader_ = fork();
    if (leader_ == 0) {
      close(report[0]);
      close(hold[1]);
      Lead(terminal.Path(), report[1], hold[0], job);
    }
    // With our copy of the write end closed, a leader that dies without a word shows as end of
    // file on the report pipe, and pid stays 0.
    close(report[1]);
    close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  int pid = 0;
  std::string const got = report_ >= 0 ? Read(report_, sizeof pid) : std::string();
  if (got.size() == sizeof pid) {
    std::memcpy(&pid, got.data(), sizeof pid);
  }
  // A missing program, for example, arrives as -2 (ENOENT) and is turned back into its message.
  if (pid <= 0) {
    End();
    throw std::runtime_error("cannot start " + launch.args.at(0) + " as a job on " +
                             terminal.Path() + ": " +
                             (pid < 0 ? std::strerror(-pid) : "its session leader ended"));
  }
  pid_ = pid;
}

ForegroundJob::~ForegroundJob() {
  Signal(SIGKILL);
  End();
}

// The minus sign addresses the whole process group, whose id is the job's pid. After WaitFor has
// taken the status, pid_ is empty and nothing is sent.
bool ForegroundJob::Signal(int signal) { return pid_ && kill(-*pid_, signal) == 0; }

std::optional<int> ForegroundJob::WaitFor(std::chrono::milliseconds timeout) {
  int status = 0;
  pollfd ended{report_, POLLIN, 0};
  // A leader that died makes poll return too, but the read then yields no full int, so the job
  // counts as not ended.
  if (!pid_ || poll(&ended, 1, static_cast<int>(timeout.count())) <= 0 ||
      read(report_, &status, sizeof status) != sizeof status) {
    return std::nullopt;
  }
  pid_.reset();
  return status;
}

std::optional<int> ForegroundJob::EndWith(int signal) {
  if (!Signal(signal)) {
    return std::nullopt;
  }
  return WaitFor(deadline);
}

void ForegroundJob::Lead(const char* terminal, int report, int hold, Spawn& job) {
  // What went wrong, as the job's pid would have come.
  auto const fail = [report] {
    int const error = -errno;
    write(report, &error, sizeof error);
    _exit(1);
  };
  // setsid gives a session without a terminal, and O_NOCTTY keeps open from taking one, so the
  // ioctl below is the one place where it is acquired.
  int const tty = setsid() < 0 ? -1 : open(terminal, O_RDWR | O_NOCTTY);
  if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) {
    fail();
  }
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    dup2(tty, fd);
  }
  // Nothing else of ours stays open in it: above all not the terminal's other side, whose
  // closing must hang the terminal up.
  auto const low = static_cast<unsigned>(std::min(report, hold));
  auto const high = static_cast<unsigned>(std::max(report, hold));
  // These three ranges close everything above standard error but the two pipe ends. Where nothing
  // lies between, as with low at 3, the range is reversed (3 to 2) and close_range refuses it,
  // closing nothing.
  close_range(STDERR_FILENO + 1, low - 1, 0);
  close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0U, 0);
  // If SIGCHLD were inherited as ignored, the kernel would reap the job by itself and waitid would
  // find no status.
  if (signal(SIGCHLD, SIG_DFL) == SIG_ERR) {
    fail();
  }
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGHUP);
  // Blocked before the job starts, so that even one that ends at once leaves its SIGCHLD pending
  // for the signalfd.
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  int const signals = signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) {
    fail();
  }
  pid_t started = 0;
  // Start's error goes into errno because fail reads it from there.
  errno = job.Start(started);
  if (errno != 0 || write(report, &started, sizeof started) != sizeof started) {
    fail();
  }
  bool ended = false;
  for (;;) {
    pollfd fds[] = {{signals, POLLIN, 0}, {hold, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      break;
    }
    if (fds[1].revents != 0) {
      break;  // we are done with it
    }
    signalfd_siginfo got{};
    if ((fds[0].revents & POLLIN) == 0 || read(signals, &got, sizeof got) != sizeof got) {
      continue;
    }
    if (got.ssi_signo == SIGHUP && !ended) {
      // The terminal hung up: what a shell sends its jobs then.
      kill(-started, SIGHUP);
      // A stopped job cannot act on the hangup until it is continued.
      kill(-started, SIGCONT);
    }
    siginfo_t info{};
    // SIGCHLD also comes when the job merely stops; waitid then finds no exit and si_pid keeps its
    // 0. WNOWAIT leaves the ended job unreaped.
    if (!ended &&
        waitid(P_PID, static_cast<id_t>(started), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == started) {
      // Rebuilds the form waitpid gives, for WIFEXITED and its kin: exit code 3 becomes 0x0300,
      // death by SIGTERM 0x000f.
      int const status = info.si_code == CLD_EXITED   ? W_EXITCODE(info.si_status, 0)
                         : info.si_code == CLD_DUMPED ? W_EXITCODE(0, info.si_status) | WCOREFLAG
                                                      : W_EXITCODE(0, info.si_status);
      ended = write(report, &status, sizeof status) == sizeof status;
    }
  }
  kill(started, SIGKILL);
  waitpid(started, nullptr, 0);
  _exit(0);
}

void ForegroundJob::End() {
  // Closing must come before the wait, since the leader runs until it sees this end closed.
  if (hold_ >= 0) close(hold_);
  if (leader_ > 0) waitpid(leader_, nullptr, 0);
  if (report_ >= 0) close(report_);
  hold_ = report_ = leader_ = -1;
}

}  // namespace suite

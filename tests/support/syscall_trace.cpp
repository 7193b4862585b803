/*
 * Attaches to a running process with ptrace and counts the system calls it enters, by name or
 * number, until it has entered a given number of writes. The process is stopped first, then
 * resumed from stop to stop, and finally detached to run on. Counts are added to the caller's map,
 * also when tracing fails midway. The caller's signal mask is put back on every return.
 */
#include "syscall_trace.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "child_process.h"

namespace suite {

testing::AssertionResult TraceSystemCalls(pid_t pid, long long writes,
                                          std::map<std::string, long long>& calls) {
  // Each stop of the traced process comes with a SIGCHLD: wait for that, with a deadline.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigset_t before;
  // sigtimedwait needs SIGCHLD blocked: one that arrives between waitpid and the wait then stays
  // pending and is not lost.
  pthread_sigmask(SIG_BLOCK, &child, &before);
  auto const nextStop = [&](int& status) {
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    timespec const limit{static_cast<time_t>(seconds), 0};
    for (;;) {
      pid_t const got = waitpid(pid, &status, WNOHANG);
      if (got != 0) return got == pid;
      // Only a timeout gives up. Any other wake-up, such as another child's SIGCHLD, asks waitpid
      // again, with the full deadline anew.
      if (sigtimedwait(&child, nullptr, &limit) < 0 && errno == EAGAIN) return false;
    }
  };
  long long made = 0;
  auto const fail = [&](const std::string& what) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return testing::AssertionFailure() << what << " after " << made << " writes";
  };
  auto const error = [] { return std::string(": ") + std::strerror(errno); };
  if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    return fail("cannot trace it" + error());
  }
  int status = 0;
  // Seizing does not stop the process, and PTRACE_SYSCALL needs it stopped.
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return fail("cannot stop it" + error());
  if (!nextStop(status)) return fail("it did not stop");
  int pass = 0;  // a signal it was sent, passed on
  while (made < writes) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, pass) != 0) return fail("cannot resume it" + error());
    pass = 0;
    if (!nextStop(status)) return fail("no stop for a long while");
    if (!WIFSTOPPED(status)) return fail("ended, " + Describe(status));
    // TRACESYSGOOD sets bit 0x80 on system call stops, which tells them from a real SIGTRAP.
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
        return fail("cannot read its system call" + error());
      }
      // A call stops at entry and again at exit; counting entries alone counts it once.
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        bool const write = info.entry.nr == SYS_write;
        made += write ? 1 : 0;
        ++calls[write ? "write to " + std::to_string(info.entry.args[0])
                      : "system call " + std::to_string(info.entry.nr)];
      }
    } else if (status >> 16 == 0) {
      // Bits above 16 mark ptrace's own event stops, which carry no signal to deliver.
      pass = WSTOPSIG(status);
    }
  }
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return testing::AssertionSuccess();
}

std::string Show(const std::map<std::string, long long>& counts) {
  std::string text;
  for (const auto& [name, count] : counts) {
    text += (text.empty() ? "" : ", ") + name + ": " + std::to_string(count);
  }
  return text;
}

}  // namespace suite

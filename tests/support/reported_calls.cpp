#include "reported_calls.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "launcher.h"
#include "waits.h"

namespace suite {

namespace {

// The architecture the program's calls come in, as the kernel's seccomp data names it, from its
// ELF header: the machine, with its word size and byte order.
struct Architecture {
  std::uint32_t audit = 0;
  bool littleEndian = true;
};

Architecture ArchitectureOf(const std::string& program) {
  std::array<char, 20> header{};
  std::ifstream in(program, std::ios::binary);
  if (!in.read(header.data(), header.size()) || header[0] != '\x7f' ||
      std::string_view(header.data() + 1, 3) != "ELF") {
    throw std::runtime_error(program + " is no ELF file");
  }
  auto const byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(header.at(at)));
  };
  bool const wide = byte(4) == 2;
  bool const little = byte(5) == 1;
  std::uint32_t const machine = little ? byte(18) | byte(19) << 8U : byte(18) << 8U | byte(19);
  return {machine | (wide ? __AUDIT_ARCH_64BIT : 0U) | (little ? __AUDIT_ARCH_LE : 0U), little};
}

// Every call is reported but a write to standard output of the program's own architecture.
std::array<sock_filter, 8> Filter(Architecture arch) {
  // The descriptor is an unsigned int: the low half of the argument.
  std::uint32_t const fd =
      offsetof(seccomp_data, args) + (arch.littleEndian ? 0 : sizeof(std::uint32_t));
  return {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch.audit, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, fd),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDOUT_FILENO, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  }};
}

constexpr std::array steps = {"signals", "descriptors", "no new privileges", "filter", "exec"};

// What the fork tells us through memory we share, zeroed as mapped: once its filter is in place,
// each call of its waits for an answer, which we cannot give before we hold the listener.
struct Told {
  int listener;  // its number there, plus one, once the filter is in place
  int step;      // the step that failed, plus one
  int error;
};

int Load(int& told) { return std::atomic_ref<int>(told).load(); }
void Store(int& told, int value) { std::atomic_ref<int>(told).store(value); }

[[noreturn]] void Become(char* const* argv, Fd in, Fd out, const sock_fprog& filter, Told& told) {
  int step = 0;
  auto const check = [&](bool done) {
    if (!done) {
      Store(told.error, errno);
      Store(told.step, step + 1);
      _exit(127);
    }
  };
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);  // fails only for those the C library keeps
  }
  sigset_t none;
  sigemptyset(&none);
  check(sigprocmask(SIG_SETMASK, &none, nullptr) == 0);
  ++step;
  check(dup2(in, STDIN_FILENO) == STDIN_FILENO && dup2(out, STDOUT_FILENO) == STDOUT_FILENO);
  check(close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0);
  ++step;
  // What lets a user without privileges filter its own calls.
  check(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
  ++step;
  long const listener =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  check(listener >= 0);
  Store(told.listener, static_cast<int>(listener) + 1);
  ++step;
  // Held, as every call from here, until we answer it.
  execv(argv[0], argv);
  check(false);
  _exit(127);
}

std::runtime_error Failed(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

ReportedCalls::ReportedCalls(const std::vector<std::string>& args, Fd in, Fd out) {
  std::vector<std::string> command = args;
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::array<sock_filter, 8> instructions = Filter(ArchitectureOf(args.front()));
  sock_fprog const filter{static_cast<unsigned short>(instructions.size()), instructions.data()};
  void* const shared =
      mmap(nullptr, sizeof(Told), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw Failed("mmap");
  auto const unmap = [](Told* at) { munmap(at, sizeof(Told)); };
  std::unique_ptr<Told, decltype(unmap)> const told(static_cast<Told*>(shared), unmap);
  // Open in the fork until its exec: its end says the exec is done.
  int exec[2];
  if (pipe2(exec, O_CLOEXEC) != 0) throw Failed("pipe2");
  pid_t const pid = fork();
  if (pid == 0) Become(argv.data(), in, out, filter, *told);
  int const forkError = errno;
  close(exec[1]);
  if (pid < 0) {
    close(exec[0]);
    errno = forkError;
    throw Failed("fork");
  }
  auto const fail = [&](const std::string& what) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(exec[0]);
    done_ = true;
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) close(listener_);
    return std::runtime_error("cannot start " + args.front() + " with its calls reported: " + what);
  };
  auto const failedStep = [&] {
    auto const step = static_cast<std::size_t>(Load(told->step) - 1);
    return std::string(steps.at(step)) + ": " + std::strerror(Load(told->error));
  };
  if (!WaitUntil([&] { return Load(told->listener) != 0 || Load(told->step) != 0; })) {
    throw fail("no word from the fork");
  }
  if (Load(told->step) != 0) throw fail(failedStep());
  // By number: Debian 12's <sys/pidfd.h> declared these without C linkage until a point release.
  auto const pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
  listener_ = pidfd < 0
                  ? -1
                  : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, Load(told->listener) - 1, 0U));
  if (pidfd >= 0) close(pidfd);
  if (listener_ < 0) throw fail(std::string("taking its listener: ") + std::strerror(errno));
  // With every signal blocked: a signal for the test (a traced stop's SIGCHLD) is never its.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  server_ = std::thread([this] { Serve(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  char byte = 0;
  while (read(exec[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (Load(told->step) != 0) throw fail(failedStep());
  close(exec[0]);
  pid_ = pid;
}

ReportedCalls::~ReportedCalls() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  done_ = true;
  if (server_.joinable()) server_.join();
  if (listener_ >= 0) close(listener_);
}

void ReportedCalls::Serve() {
  while (!done_) {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    // No process left under the filter.
    if ((ready.revents & POLLIN) == 0) return;
    seccomp_notif call{};
    // Fails when the caller is gone meanwhile.
    if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
    {
      std::lock_guard<std::mutex> const lock(mutex_);
      calls_.push_back(call.data.nr);
    }
    seccomp_notif_resp answer{};
    answer.id = call.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
}

std::size_t ReportedCalls::Made() const {
  std::lock_guard<std::mutex> const lock(mutex_);
  return calls_.size();
}

std::map<std::string, long long> ReportedCalls::Since(std::size_t made) const {
  std::lock_guard<std::mutex> const lock(mutex_);
  std::map<std::string, long long> calls;
  for (std::size_t i = made; i < calls_.size(); ++i) {
    ++calls["system call " + std::to_string(calls_[i])];
  }
  return calls;
}

std::optional<int> ReportedCalls::EndWith(int signal) { return EndChild(pid_, signal); }

}  // namespace suite

#pragma once

// What the Linux process tests start, feed and read the program with. Every wait has a deadline;
// a helper that cannot do its part fails the test and does nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace posix {

using namespace std::chrono_literals;

// Long enough for a loaded two-core machine; the tests wait for what they see, not for this.
constexpr std::chrono::milliseconds deadline = 20s;

inline std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** var = environ; *var != nullptr; ++var) {
    env.emplace_back(*var);
  }
  return env;
}

// A case's words as a test name: "key-down" and "key down" both give KeyDown.
inline std::string TestName(std::string_view words) {
  std::string name;
  bool upper = true;
  for (char const c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      upper = true;
    } else {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return name;
}

// Polls `done` until it holds or the deadline passes; tells whether it held.
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds timeout = deadline) {
  auto const until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr int closedFd = -1;

// What the program's standard streams are: our descriptors, or closedFd.
struct Streams {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
};

struct Launch {
  std::vector<std::string> args{};
  Streams streams{};
  std::vector<std::string> env = CurrentEnvironment();
  const char* directory = nullptr;  // its working directory; null: ours
  // What it finds as a launcher may leave it: these ignored (as nohup leaves SIGHUP), these
  // blocked. Every other signal has its default action and none is blocked.
  std::vector<int> ignored{};
  std::vector<int> blocked{};
  // A program of this machine (a tool such as localedef), not of the build's target: never
  // started through the emulator.
  bool native = false;
};

// Whether the build's programs run under an emulator: a build for another instruction set. The
// host kernel's view of such a process (its /proc files: signal sets, context switches, system
// calls, I/O counts, CPU time, memory) is the emulator's, not the program's.
#ifdef COUNTER_EMULATOR
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif

// How a test says what it leaves out under emulation, in its skip: ctest reports it not run.
constexpr std::string_view leftOutUnderEmulation = "left out under emulation: ";

// Ends the test here, skipped, under emulation, saying what it leaves out; a macro, as the skip
// must return from the test's own body.
#define SKIP_UNDER_EMULATION(what)                              \
  do {                                                          \
    if (::posix::emulated) {                                    \
      GTEST_SKIP() << ::posix::leftOutUnderEmulation << (what); \
    }                                                           \
  } while (false)

// The strings as exec takes argv and envp: their C forms, then a null; valid while they live.
inline std::vector<char*> ExecArray(const std::vector<std::string>& strings) {
  std::vector<char*> array;
  for (const std::string& s : strings) array.push_back(const_cast<char*>(s.c_str()));
  array.push_back(nullptr);
  return array;
}

// The command that starts launch.args: a program of the build's target goes through the emulator,
// with the arguments it needs, under emulation. The emulator passes its whole environment on, so
// the program's is the one the launch gives.
inline std::vector<std::string> Command(const Launch& launch) {
  std::vector<std::string> command;
#ifdef COUNTER_EMULATOR
  if (!launch.native) command = {COUNTER_EMULATOR};
#endif
  command.insert(command.end(), launch.args.begin(), launch.args.end());
  return command;
}

// A started program, killed and reaped when the test is done with it. Only a process it started
// and has not yet reaped is ever signalled; one that cannot start ends the test with the reason.
class Process {
 public:
  explicit Process(const Launch& launch) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[] = {launch.streams.in, launch.streams.out, launch.streams.err};
    for (int i = 0; i < 3; ++i) {
      if (sources[i] == closedFd) {
        posix_spawn_file_actions_addclose(&actions, targets[i]);
      } else if (sources[i] != targets[i]) {
        posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
      }
    }
    if (launch.directory != nullptr) {
      posix_spawn_file_actions_addchdir_np(&actions, launch.directory);
    }
    // Whatever the test runner ignores or blocks, the program starts with the defaults, but for
    // what the launch asks: an ignored disposition survives exec, so it is ours while it starts.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t signals;
    sigfillset(&signals);
    std::vector<std::pair<int, struct sigaction>> ours;
    for (int const signal : launch.ignored) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      struct sigaction before {};
      sigaction(signal, &ignore, &before);
      ours.emplace_back(signal, before);
      sigdelset(&signals, signal);
    }
    posix_spawnattr_setsigdefault(&attr, &signals);
    sigemptyset(&signals);
    for (int const signal : launch.blocked) sigaddset(&signals, signal);
    posix_spawnattr_setsigmask(&attr, &signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> const command = Command(launch);
    std::vector<char*> argv = ExecArray(command);
    std::vector<char*> envp = ExecArray(launch.env);
    pid_t pid = 0;
    int const error = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    for (const auto& [signal, action] : ours) sigaction(signal, &action, nullptr);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      // Ends the test there, with this reason: nothing is left to wait for or to signal.
      throw std::runtime_error("cannot start " + launch.args[0] + ": " + std::strerror(error));
    }
    pid_ = pid;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_) {
      kill(*pid_, SIGKILL);
      waitpid(*pid_, nullptr, 0);
    }
  }

  // Still ours to signal: started, and not yet reaped.
  bool Running() const { return pid_.has_value(); }
  pid_t Pid() const { return pid_.value_or(-1); }

  // Sends a signal; false, and nothing sent, if the process is not ours to signal.
  bool Signal(int signal) { return pid_ && kill(*pid_, signal) == 0; }

  // Its wait status once it has ended, or nothing if it still runs after `timeout`.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    std::optional<int> status;
    WaitUntil(
        [&] {
          int wstatus = 0;
          if (!pid_ || waitpid(*pid_, &wstatus, WNOHANG) != *pid_) {
            return !pid_;
          }
          pid_.reset();
          status = wstatus;
          return true;
        },
        timeout);
    return status;
  }

  // Sends `signal` and tells the wait status it ended with (nothing: it did not end).
  std::optional<int> EndWith(int signal) {
    if (!Signal(signal)) {
      return std::nullopt;
    }
    return WaitFor(deadline);
  }

  // Stops it and waits until the kernel reports it stopped.
  bool Stop() {
    int status = 0;
    return Signal(SIGSTOP) && waitpid(*pid_, &status, WUNTRACED) == *pid_ && WIFSTOPPED(status);
  }

 private:
  std::optional<pid_t> pid_;
};

inline bool EndedBy(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

inline std::string Describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return std::string("ended by ") + strsignal(WTERMSIG(*status));
  return "exited with " + std::to_string(WEXITSTATUS(*status));
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    } else {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// Reads until `size` bytes have come, the writer has gone, or `timeout` has passed.
inline std::string Read(int fd, std::size_t size, std::chrono::milliseconds timeout = deadline) {
  std::string data;
  auto const until = std::chrono::steady_clock::now() + timeout;
  while (data.size() < size) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[65536];
    ssize_t const got = read(fd, buffer, std::min(sizeof buffer, size - data.size()));
    if (got <= 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A counter of the process's I/O as the kernel keeps it (syscw: write calls, wchar: bytes).
inline std::optional<long long> ProcIo(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = 0;
  while (in >> name >> value) {
    if (name == field + ":") {
      return value;
    }
  }
  return std::nullopt;
}

// A field of /proc/PID/status, as it stands after the colon.
inline std::optional<std::string> ProcStatus(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      std::size_t const value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return std::nullopt;
}

// User and system CPU time of the process, in clock ticks.
inline std::optional<long long> CpuTicks(pid_t pid) {
  std::optional<std::string> const stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t const end = stat ? stat->rfind(')') : std::string::npos;
  if (end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat->substr(end + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; i <= 13; ++i) fields >> field;
  if (!(fields >> utime >> stime)) {
    return std::nullopt;
  }
  return utime + stime;
}

// The system call the process is in, as /proc/PID/syscall gives it: its number and the first
// argument ("1 0x1" on x86-64: write to standard output). Empty while it runs in user space.
inline std::optional<std::string> BlockedIn(pid_t pid) {
  std::optional<std::string> const text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  if (!text || text->empty()) {
    return std::nullopt;
  }
  std::istringstream fields(*text);
  std::string number;
  std::string first;
  fields >> number >> first;
  if (number == "running" || !fields) {
    return std::string();
  }
  return number + " " + first;
}

// A template for mkostemp or mkdtemp in TMPDIR, or /tmp.
inline std::string TempTemplate(std::string_view name) {
  char const* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/" + std::string(name) + "-XXXXXX";
}

// A temporary file for the program's output, removed afterwards.
class TempFile {
 public:
  TempFile() : path_(TempTemplate("counter-test")) {
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
    }
  }
  int Fd() const { return fd_; }
  // Its size; nothing if it cannot be read.
  std::optional<long long> Size() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      return std::nullopt;
    }
    return st.st_size;
  }
  bool HasAtLeast(long long size) const { return Size().value_or(-1) >= size; }
  std::string Contents() const { return ReadFile(path_).value_or("<unreadable>"); }

 private:
  std::string path_;
  int fd_ = -1;
};

// An empty directory, removed with what is left in it afterwards.
class TempDir {
 public:
  TempDir() : path_(TempTemplate("counter-dir")) {
    if (mkdtemp(path_.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      path_.clear();
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    auto const remove = [](const char* path, const struct stat*, int, FTW*) {
      return std::remove(path);
    };
    if (!path_.empty()) nftw(path_.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS);
  }
  const char* Path() const { return path_.c_str(); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* dir = path_.empty() ? nullptr : opendir(path_.c_str())) {
      while (dirent const* entry = readdir(dir)) {
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
          names.emplace_back(entry->d_name);
        }
      }
      closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

// A pseudo-terminal with the settings a new one has (canonical input, echo, the interrupt keys,
// output flow control by Ctrl+S and Ctrl+Q, LF sent as CR LF). The test holds the master side,
// as a terminal emulator does; the program is started on the other side.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return;
    }
    char name[64];
    if (ptsname_r(master_, name, sizeof name) != 0) {
      ADD_FAILURE() << "ptsname_r: " << std::strerror(errno);
      return;
    }
    path_ = name;
    winsize const size{25, 80, 0, 0};
    ioctl(master_, TIOCSWINSZ, &size);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() { Close(); }

  const char* Path() const { return path_.c_str(); }

  // What the user types, as the terminal sends it.
  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads, for as long as the program keeps writing, until `done` holds of all read so far.
  template <typename Condition>
  bool ReadUntil(std::string& shown, Condition done) {
    return WaitUntil([&] {
      pollfd pfd{master_, POLLIN, 0};
      char buffer[65536];
      while (poll(&pfd, 1, 0) > 0) {
        ssize_t const got = read(master_, buffer, sizeof buffer);
        if (got <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(got));
      }
      return done(shown);
    });
  }
  // Like closing the terminal's window: the program's side is hung up.
  void Close() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// The program as a shell's foreground job on a terminal. A session leader of ours stands in for
// the shell: it takes the terminal as its controlling one, starts the program in a process group
// of its own on it and makes that group the terminal's foreground one. So the group is not
// orphaned, and Ctrl+Z stops it as in a shell. As a shell does, the leader passes a hangup on to
// the job; it tells us the job's pid and, once it has ended, its wait status, and reaps it only
// when we are done with it, so that until then the pid is still the job's to signal.
class ForegroundJob {
 public:
  // Its streams are the terminal; launch.streams is not used.
  ForegroundJob(const Terminal& terminal, const Launch& launch) {
    // All the leader needs is made here: after fork it only makes system calls and the spawn.
    std::vector<std::string> const command = Command(launch);
    std::vector<char*> argv = ExecArray(command);
    std::vector<char*> envp = ExecArray(launch.env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addtcsetpgrp_np(&actions, STDIN_FILENO);
    if (launch.directory != nullptr) {
      posix_spawn_file_actions_addchdir_np(&actions, launch.directory);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t signals;
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attr, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    int report[2];
    int hold[2];
    if (pipe2(report, O_CLOEXEC) == 0 && pipe2(hold, O_CLOEXEC) == 0) {
      leader_ = fork();
      if (leader_ == 0) {
        close(report[0]);
        close(hold[1]);
        Lead(terminal.Path(), report[1], hold[0], argv[0], &actions, &attr, argv.data(),
             envp.data());
      }
      close(report[1]);
      close(hold[0]);
      report_ = report[0];
      hold_ = hold[1];
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    int pid = 0;
    std::string const got = report_ >= 0 ? Read(report_, sizeof pid) : std::string();
    if (got.size() == sizeof pid) {
      std::memcpy(&pid, got.data(), sizeof pid);
    }
    if (pid <= 0) {
      End();
      throw std::runtime_error("cannot start " + launch.args[0] + " as a job on " +
                               terminal.Path() + ": " +
                               (pid < 0 ? std::strerror(-pid) : "its session leader ended"));
    }
    pid_ = pid;
  }
  ForegroundJob(const ForegroundJob&) = delete;
  ForegroundJob& operator=(const ForegroundJob&) = delete;
  ~ForegroundJob() {
    Signal(SIGKILL);
    End();
  }

  bool Running() const { return pid_.has_value(); }
  pid_t Pid() const { return pid_.value_or(-1); }

  // Sends a signal to its process group, as `kill %1` and `fg` do; false if it has ended.
  bool Signal(int signal) { return pid_ && kill(-*pid_, signal) == 0; }

  // Its wait status once it has ended, or nothing if it still runs after `timeout`.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    int status = 0;
    pollfd ended{report_, POLLIN, 0};
    if (!pid_ || poll(&ended, 1, static_cast<int>(timeout.count())) <= 0 ||
        read(report_, &status, sizeof status) != sizeof status) {
      return std::nullopt;
    }
    pid_.reset();
    return status;
  }

  std::optional<int> EndWith(int signal) {
    if (!Signal(signal)) {
      return std::nullopt;
    }
    return WaitFor(deadline);
  }

 private:
  // The leader, in the child of fork: it never returns.
  [[noreturn]] static void Lead(const char* terminal, int report, int hold, const char* path,
                                const posix_spawn_file_actions_t* actions,
                                const posix_spawnattr_t* attr, char* const argv[],
                                char* const envp[]) {
    // What went wrong, as the job's pid would have come.
    auto const fail = [report] {
      int const error = -errno;
      write(report, &error, sizeof error);
      _exit(1);
    };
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
    close_range(STDERR_FILENO + 1, low - 1, 0);
    close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
    signal(SIGCHLD, SIG_DFL);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGHUP);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    int const signals = signalfd(-1, &watched, SFD_CLOEXEC);
    if (signals < 0) {
      fail();
    }
    pid_t job = 0;
    errno = posix_spawn(&job, path, actions, attr, argv, envp);
    if (errno != 0 || write(report, &job, sizeof job) != sizeof job) {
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
        kill(-job, SIGHUP);
        kill(-job, SIGCONT);
      }
      siginfo_t info{};
      if (!ended &&
          waitid(P_PID, static_cast<id_t>(job), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == job) {
        int const status = info.si_code == CLD_EXITED   ? W_EXITCODE(info.si_status, 0)
                           : info.si_code == CLD_DUMPED ? W_EXITCODE(0, info.si_status) | WCOREFLAG
                                                        : W_EXITCODE(0, info.si_status);
        ended = write(report, &status, sizeof status) == sizeof status;
      }
    }
    kill(job, SIGKILL);
    waitpid(job, nullptr, 0);
    _exit(0);
  }

  // Tells the leader we are done and reaps it, which reaps the job.
  void End() {
    if (hold_ >= 0) close(hold_);
    if (leader_ > 0) waitpid(leader_, nullptr, 0);
    if (report_ >= 0) close(report_);
    hold_ = report_ = leader_ = -1;
  }

  pid_t leader_ = -1;
  int report_ = -1;  // from the leader: the job's pid, then its wait status
  int hold_ = -1;    // to the leader: closed when we are done with the job
  std::optional<pid_t> pid_;
};

}  // namespace posix

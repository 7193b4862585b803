// The program as a user starts it, on Linux: what it writes, how it ends, what it does with
// pipes, files and failing output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"

extern char** environ;

namespace {

constexpr std::string_view lineEnd = "\n";

using namespace std::chrono_literals;

constexpr int closedFd = -1;

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** var = environ; *var != nullptr; ++var) {
    env.emplace_back(*var);
  }
  return env;
}

struct Streams {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
};

// A started program, killed and reaped when the test is done with it.
class Process {
 public:
  Process(const std::vector<std::string>& args, Streams streams,
          const std::vector<std::string>& env = CurrentEnvironment()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[] = {streams.in, streams.out, streams.err};
    for (int i = 0; i < 3; ++i) {
      if (sources[i] == closedFd) {
        posix_spawn_file_actions_addclose(&actions, targets[i]);
      } else if (sources[i] != targets[i]) {
        posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
      }
    }
    // Whatever the test runner ignores or blocks, the program starts with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t signals;
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attr, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& var : env) {
      envp.push_back(const_cast<char*>(var.c_str()));
    }
    envp.push_back(nullptr);
    int const error =
        posix_spawn(&pid_, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = 0;
      ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(error);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Its wait status once it has ended, or nothing if it still runs after `timeout`.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status;
      }
      if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // Sends `signal` and tells the wait status it ended with (-1: it did not end).
  int EndWith(int signal) {
    kill(pid_, signal);
    return WaitFor(10s).value_or(-1);
  }

 private:
  pid_t pid_ = 0;
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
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
std::string Read(int fd, std::size_t size, std::chrono::milliseconds timeout = 10s) {
  std::string data;
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (data.size() < size) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A counter of the process's I/O as the kernel keeps it (syscw: write calls, wchar: bytes).
long long ProcIo(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = -1;
  while (in >> name >> value) {
    if (name == field + ":") {
      return value;
    }
  }
  return -1;
}

// User and system CPU time of the process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::string const stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return utime + stime;
}

bool EndedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

// An empty file for the program's output, removed afterwards.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char const* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/counter-test-XXXXXX";
    fd_ = mkstemp(path_.data());
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  // The program shares our file offset, so that goes back to the start too.
  void Truncate() {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }
  // Waits until the program has written at least `size` bytes.
  bool WaitForOutput(off_t size) {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    struct stat st {};
    while (fstat(fd_, &st) == 0 && st.st_size < size) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::string path_;
  int fd_ = -1;
};

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

TEST(CounterProcess, CountsFromOneWhateverTheArgumentsAndEnvironment) {
  std::vector<std::string> const here = CurrentEnvironment();
  std::vector<std::string> grouping = here;
  grouping.insert(grouping.end(), {"LC_ALL=en_US.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE"});
  const StartCase cases[] = {
      {"no arguments", {COUNTER_PATH}, here},
      {"options and numbers", {COUNTER_PATH, "--help", "--version", "-n", "5", "100"}, here},
      {"empty and odd arguments", {COUNTER_PATH, "", " ", "\x01\xff", "-"}, here},
      {"no environment at all", {COUNTER_PATH}, {}},
      {"locales that group digits", {COUNTER_PATH}, grouping},
  };
  std::string const expected = Lines(1, 200000, lineEnd);
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Process counter(c.args, {STDIN_FILENO, out.write}, c.env);
    out.CloseWrite();
    EXPECT_EQ(Read(out.read, expected.size()), expected);
  }
}

TEST(CounterProcess, NeverReadsStandardInput) {
  Pipe in;
  Pipe out;
  std::string const waiting = "5\nstop\n\x04q\n";
  ASSERT_EQ(write(in.write, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
  Process counter({COUNTER_PATH}, {in.read, out.write});
  out.CloseWrite();
  std::string const expected = Lines(1, 50000, lineEnd);
  EXPECT_EQ(Read(out.read, expected.size()), expected);
  EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
  in.CloseWrite();
  EXPECT_EQ(Read(in.read, 1000), waiting);
}

// Between two stops, the kernel's count of write calls grows by the lines written, and its count
// of bytes by their size. (Counted over a window: a sanitizer run time writes on its own at start.)
TEST_F(OutputFileTest, WritesEachLineWithOneWriteCall) {
  Process counter({COUNTER_PATH}, {STDIN_FILENO, fd_});
  struct Sample {
    long long writes;
    long long bytes;
    std::string output;
  };
  auto const stopAndLook = [&] {
    kill(counter.pid(), SIGSTOP);
    int status = 0;
    EXPECT_EQ(waitpid(counter.pid(), &status, WUNTRACED), counter.pid());
    EXPECT_TRUE(WIFSTOPPED(status));
    return Sample{ProcIo(counter.pid(), "syscw"), ProcIo(counter.pid(), "wchar"), ReadFile(path_)};
  };
  ASSERT_TRUE(WaitForOutput(1000));
  Sample const first = stopAndLook();
  kill(counter.pid(), SIGCONT);
  ASSERT_TRUE(WaitForOutput(static_cast<off_t>(first.output.size()) + 100000));
  Sample const second = stopAndLook();

  EXPECT_TRUE(IsCountFromOne(second.output, lineEnd));
  EXPECT_EQ(second.output.back(), '\n');
  auto const lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(second.writes - first.writes, lines(second.output) - lines(first.output));
  EXPECT_EQ(second.bytes - first.bytes,
            static_cast<long long>(second.output.size() - first.output.size()));
}

TEST_F(OutputFileTest, KillAtAnyMomentLeavesOnlyWholeLinesFromOne) {
  for (std::chrono::microseconds const delay : {0us, 200us, 1000us, 5000us, 20000us, 100000us}) {
    SCOPED_TRACE(delay.count());
    Truncate();
    Process counter({COUNTER_PATH}, {STDIN_FILENO, fd_});
    std::this_thread::sleep_for(delay);
    EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
    std::string const output = ReadFile(path_);
    EXPECT_TRUE(IsCountFromOne(output, lineEnd));
  }
}

TEST(CounterProcess, EndsByTheDefaultActionOfItsSignal) {
  // SIGQUIT's default action dumps core: leave none behind.
  rlimit const noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  for (int const signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    Pipe out;
    Process counter({COUNTER_PATH}, {STDIN_FILENO, out.write});
    out.CloseWrite();
    ASSERT_EQ(Read(out.read, 2), "1\n");
    int const status = counter.EndWith(signal);
    EXPECT_TRUE(EndedBy(status, signal)) << "wait status " << status;
  }
}

TEST(CounterProcess, EndsThroughSigpipeWhenTheReaderGoes) {
  Pipe out;
  Process counter({COUNTER_PATH}, {STDIN_FILENO, out.write});
  out.CloseWrite();
  ASSERT_EQ(Read(out.read, 6), "1\n2\n3\n");
  out.CloseRead();
  std::optional<int> const status = counter.WaitFor(10s);
  ASSERT_TRUE(status.has_value()) << "still running after its reader went";
  EXPECT_TRUE(EndedBy(*status, SIGPIPE)) << "wait status " << *status;
}

TEST(CounterProcess, KeepsCountingSilentlyWhenOutputFails) {
  int const full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct FailingCase {
    const char* name;
    int out;
  };
  for (const FailingCase& c : {FailingCase{"disk full", full}, FailingCase{"closed", closedFd}}) {
    SCOPED_TRACE(c.name);
    Pipe err;
    Process counter({COUNTER_PATH}, {STDIN_FILENO, c.out, err.write});
    err.CloseWrite();
    ASSERT_FALSE(counter.WaitFor(100ms).has_value()) << "ended on a failed write";
    long long const ticks = CpuTicks(counter.pid());
    long long const writes = ProcIo(counter.pid(), "syscw");
    ASSERT_FALSE(counter.WaitFor(400ms).has_value()) << "ended on a failed write";
    EXPECT_GT(CpuTicks(counter.pid()), ticks) << "not turning the loop";
    // The stream stays failed: no later line is even tried.
    EXPECT_EQ(ProcIo(counter.pid(), "syscw"), writes);
    EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
    EXPECT_EQ(Read(err.read, 1), "");
  }
  close(full);
}

struct LoopCase {
  const char* name;
  std::vector<std::string> args;
  std::string expected;
};

// The shipped loop, started near the wrap by the harness; under the sanitizers any signed
// overflow would end it with a report instead.
TEST(CountingLoop, WrapsAndCrossesZeroWithoutOverflow) {
  const LoopCase cases[] = {
      {"wrap",
       {HARNESS_PATH, "2147483645"},
       "2147483646\n2147483647\n-2147483648\n-2147483647\n-2147483646\n"},
      {"through zero", {HARNESS_PATH, "-3"}, "-2\n-1\n0\n1\n2\n3\n"},
      {"key down waiting",
       {HARNESS_PATH, "2147483645", "key-down"},
       "2147483646\n2147483647\n-2147483648\n-2147483647\n-2147483646\n"},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Pipe err;
    Process harness(c.args, {STDIN_FILENO, out.write, err.write});
    out.CloseWrite();
    err.CloseWrite();
    EXPECT_EQ(Read(out.read, c.expected.size()), c.expected);
    EXPECT_TRUE(EndedBy(harness.EndWith(SIGKILL), SIGKILL));
    EXPECT_EQ(Read(err.read, 4096), "");
  }
}

// The harness checks, before each look at the queue, that the turn's line is in the file, whole.
TEST_F(OutputFileTest, LineIsOutBeforeTheQueueIsChecked) {
  for (const char* keyDown : {"", "key-down"}) {
    SCOPED_TRACE(keyDown);
    Truncate();
    Pipe err;
    Process harness({HARNESS_PATH, "0", keyDown}, {STDIN_FILENO, fd_, err.write});
    err.CloseWrite();
    ASSERT_TRUE(WaitForOutput(20000));
    EXPECT_TRUE(EndedBy(harness.EndWith(SIGKILL), SIGKILL));
    EXPECT_EQ(Read(err.read, 4096), "");
    std::string const output = ReadFile(path_);
    EXPECT_TRUE(IsCountFromOne(output, lineEnd));
  }
}

}  // namespace

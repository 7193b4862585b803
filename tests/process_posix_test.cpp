// The program as a user starts it, on Linux: what it writes, how it ends, what it does with
// pipes, files, failing output and the signals it is given.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "expected_lines.h"
#include "posix_support.h"
#include "program_under_test.h"

namespace {

using namespace posix;

constexpr std::string_view lineEnd = "\n";

std::string SignalName(int signal) {
  char const* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

// Waits until value() reaches target, for as long as it keeps growing; false once it has not
// grown for the deadline, so a slow machine is waited for and a stalled program is not.
template <typename Value>
bool WaitWhileGrowing(Value value, long long target) {
  long long last = value();
  auto stalledAt = std::chrono::steady_clock::now() + deadline;
  while (last < target) {
    if (std::chrono::steady_clock::now() >= stalledAt) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
    if (long long const now = value(); now > last) {
      last = now;
      stalledAt = std::chrono::steady_clock::now() + deadline;
    }
  }
  return true;
}

bool InCi() {
  char const* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Where in PATH `program` is; empty if nowhere.
std::string FindProgram(const std::string& program) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  std::string directory;
  while (std::getline(path, directory, ':')) {
    std::string const candidate = directory + "/" + program;
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

constexpr const char* groupingLocale = "de_DE.UTF-8";

// Builds a locale that groups digits ("1.234.567") into `locales`, from the definitions of
// Debian's locales package, and proves here that it groups: nothing depends on the locales the
// machine has. Returns why it could not, or nothing.
std::optional<std::string> BuildGroupingLocale(const TempDir& locales) {
  std::string const localedef = FindProgram("localedef");
  if (localedef.empty()) {
    return "no localedef in PATH";
  }
  std::string const target = std::string(locales.Path()) + "/" + groupingLocale;
  Pipe err;
  Process build({.args = {localedef, "--no-archive", "-i", "de_DE", "-f", "UTF-8", target},
                 .streams = {.out = err.write, .err = err.write},
                 .native = true});
  err.CloseWrite();
  // It takes seconds, more on a busy machine; what it says is for the message.
  std::string const said = Read(err.read, 65536, 5 * deadline);
  std::optional<int> const status = build.WaitFor(deadline);
  std::string const failed = localedef + " -i de_DE -f UTF-8 " + Describe(status) + ": " + said;

  // The test process looks the locale up where the program will.
  char const* const locpath = std::getenv("LOCPATH");
  std::optional<std::string> const saved =
      locpath ? std::optional<std::string>(locpath) : std::nullopt;
  setenv("LOCPATH", locales.Path(), 1);
  std::string shown;
  try {
#ifdef __SANITIZE_ADDRESS__
    // glibc's newlocale leaks its copy of the search path when LOCPATH is set.
    __lsan::ScopedDisabler const glibcLeaks;
#endif
    std::ostringstream number;
    number.imbue(std::locale(groupingLocale));
    number << 1234567;
    shown = number.str();
  } catch (const std::runtime_error& e) {
    shown = e.what();
  }
  if (saved) {
    setenv("LOCPATH", saved->c_str(), 1);
  } else {
    unsetenv("LOCPATH");
  }
  if (shown != "1.234.567") {
    return "the locale built shows 1234567 as \"" + shown + "\"; " + failed;
  }
  return std::nullopt;
}

enum class Environment { Ours, Empty, GroupingLocale };

struct StartCase {
  const char* name;
  std::vector<std::string> args;  // after its path
  Environment env;
};
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class CounterProcessStart : public testing::TestWithParam<StartCase> {};

TEST_P(CounterProcessStart, CountsFromOneWhateverTheArgumentsAndEnvironment) {
  const StartCase& c = GetParam();
  std::vector<std::string> args{CounterPath()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<std::string> env;
  TempDir locales;
  if (c.env == Environment::Ours) {
    env = CurrentEnvironment();
  } else if (c.env == Environment::GroupingLocale) {
    if (std::optional<std::string> const why = BuildGroupingLocale(locales)) {
      // Under CI a skip would pass: there the machine must have what it takes.
      if (InCi()) FAIL() << "cannot build a locale that groups digits: " << *why;
      GTEST_SKIP() << "cannot build a locale that groups digits (Debian: install locales): "
                   << *why;
    }
    for (const std::string& var : CurrentEnvironment()) {
      bool const locale =
          var.rfind("LC_", 0) == 0 || var.rfind("LANG", 0) == 0 || var.rfind("LOCPATH=", 0) == 0;
      if (!locale) env.push_back(var);
    }
    std::string const name = groupingLocale;
    env.insert(env.end(), {"LOCPATH=" + std::string(locales.Path()), "LC_ALL=" + name,
                           "LANG=" + name, "LC_NUMERIC=" + name});
  }
  std::string const expected = Lines(1, 200000, lineEnd);
  Pipe out;
  Process program({.args = args, .streams = {.out = out.write}, .env = env});
  out.CloseWrite();
  EXPECT_TRUE(SameOutput(Read(out.read, expected.size()), expected));
}

const StartCase startCases[] = {
    {"no arguments", {}, Environment::Ours},
    {"options and numbers", {"--help", "--version", "-n", "5", "100"}, Environment::Ours},
    {"empty and odd arguments", {"", " ", "\x01\xff", "-"}, Environment::Ours},
    {"no environment at all", {}, Environment::Empty},
    {"locales that group digits", {}, Environment::GroupingLocale},
};
INSTANTIATE_TEST_SUITE_P(Starts, CounterProcessStart, testing::ValuesIn(startCases),
                         [](const auto& test) { return TestName(test.param.name); });

TEST(CounterProcess, NeverReadsStandardInput) {
  Pipe in;
  Pipe out;
  std::string const waiting = "5\nstop\n\x04q\n";
  ASSERT_EQ(write(in.write, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
  Process counter({.args = {CounterPath()}, .streams = {.in = in.read, .out = out.write}});
  out.CloseWrite();
  std::string const expected = Lines(1, 50000, lineEnd);
  EXPECT_TRUE(SameOutput(Read(out.read, expected.size()), expected));
  EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
  in.CloseWrite();
  EXPECT_EQ(Read(in.read, 1000), waiting);
}

// Between two stops, the kernel's count of write calls grows by the lines written, and its count
// of bytes by their size. (Counted over a window: a sanitizer run time writes on its own at start.)
TEST(CounterProcess, WritesEachLineWithOneWriteCall) {
  SKIP_UNDER_EMULATION("/proc/PID/io counts the emulator's writes");
  TempFile out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.Fd()}});
  struct Sample {
    long long writes;
    long long bytes;
    std::string output;
  };
  auto const stopAndLook = [&](Sample& sample) {
    ASSERT_TRUE(counter.Stop());
    std::optional<long long> const writes = ProcIo(counter.Pid(), "syscw");
    std::optional<long long> const bytes = ProcIo(counter.Pid(), "wchar");
    ASSERT_TRUE(writes && bytes) << "/proc/" << counter.Pid() << "/io is unreadable";
    sample = {*writes, *bytes, out.Contents()};
  };
  ASSERT_TRUE(WaitUntil([&] { return out.HasAtLeast(1000); })) << "no output";
  Sample first{};
  ASSERT_NO_FATAL_FAILURE(stopAndLook(first));
  ASSERT_TRUE(counter.Signal(SIGCONT));
  auto const more = static_cast<long long>(first.output.size()) + 100000;
  ASSERT_TRUE(WaitUntil([&] { return out.HasAtLeast(more); })) << "output stopped";
  Sample second{};
  ASSERT_NO_FATAL_FAILURE(stopAndLook(second));

  EXPECT_TRUE(IsCountFromOne(second.output, lineEnd));
  auto const lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_GT(lines(second.output), lines(first.output));
  EXPECT_EQ(second.writes - first.writes, lines(second.output) - lines(first.output));
  EXPECT_EQ(second.bytes - first.bytes,
            static_cast<long long>(second.output.size() - first.output.size()));
}

std::optional<long long> StatusNumber(pid_t pid, std::string_view field) {
  std::optional<std::string> const value = ProcStatus(pid, field);
  return value && !value->empty() ? std::optional<long long>(std::stoll(*value)) : std::nullopt;
}

// The system calls the process makes from now until it has made `writes` write calls, as a
// debugger sees them: "write to N" by descriptor, any other by number.
testing::AssertionResult TraceSystemCalls(pid_t pid, long long writes,
                                          std::map<std::string, long long>& calls) {
  // Each stop of the traced process comes with a SIGCHLD: wait for that, with a deadline.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &child, &before);
  auto const nextStop = [&](int& status) {
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    timespec const limit{static_cast<time_t>(seconds), 0};
    for (;;) {
      pid_t const got = waitpid(pid, &status, WNOHANG);
      if (got != 0) return got == pid;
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
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return fail("cannot stop it" + error());
  if (!nextStop(status)) return fail("it did not stop");
  int pass = 0;  // a signal it was sent, passed on
  while (made < writes) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, pass) != 0) return fail("cannot resume it" + error());
    pass = 0;
    if (!nextStop(status)) return fail("no stop for a long while");
    if (!WIFSTOPPED(status)) return fail("ended, " + Describe(status));
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
        return fail("cannot read its system call" + error());
      }
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        bool const write = info.entry.nr == SYS_write;
        made += write ? 1 : 0;
        ++calls[write ? "write to " + std::to_string(info.entry.args[0])
                      : "system call " + std::to_string(info.entry.nr)];
      }
    } else if (status >> 16 == 0) {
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

// Nothing waits between turns: writing to /dev/null it neither blocks nor sleeps, which would
// each be a voluntary context switch, and over a window of turns it makes no system call but the
// write of each line. Measured while it runs: a stop and a continue would add a switch.
TEST(CounterProcess, RunsFlatOutMakingNoSystemCallButWrite) {
  SKIP_UNDER_EMULATION("the context switches, write count and system calls are the emulator's");
  int const null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  Process counter({.args = {CounterPath()}, .streams = {.out = null}});
  close(null);
  auto const writes = [&] { return ProcIo(counter.Pid(), "syscw").value_or(-1); };
  ASSERT_TRUE(WaitWhileGrowing(writes, 10000)) << "no output";
  std::optional<long long> const switches = StatusNumber(counter.Pid(), "voluntary_ctxt_switches");
  long long const from = writes();
  ASSERT_TRUE(switches && from >= 0) << "/proc/" << counter.Pid() << " is unreadable";
  ASSERT_TRUE(WaitWhileGrowing(writes, from + 1000000)) << "output stopped";
  EXPECT_EQ(StatusNumber(counter.Pid(), "voluntary_ctxt_switches"), switches)
      << "it blocked or slept over " << writes() - from << " lines";

  constexpr long long window = 20000;
  std::map<std::string, long long> calls;
  ASSERT_TRUE(TraceSystemCalls(counter.Pid(), window, calls));
  EXPECT_EQ(calls, (std::map<std::string, long long>{{"write to 1", window}})) << Show(calls);
  EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
}

// It allocates nothing: over a million lines its resident and data sizes stay as they were.
// (Resident pages are code too: code the loop had not run before shows as well.)
TEST(CounterProcess, AllocatesNothing) {
  SKIP_UNDER_EMULATION(
      "the sizes in /proc/PID/status are the emulator's, with its translated code");
  int const null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  Process counter({.args = {CounterPath()}, .streams = {.out = null}});
  close(null);
  auto const writes = [&] { return ProcIo(counter.Pid(), "syscw").value_or(-1); };
  ASSERT_TRUE(WaitWhileGrowing(writes, 10000)) << "no output";
  auto const sizes = [&] {
    return std::map<std::string, long long>{
        {"VmRSS", StatusNumber(counter.Pid(), "VmRSS").value_or(-1)},
        {"VmData", StatusNumber(counter.Pid(), "VmData").value_or(-1)}};
  };
  auto const before = sizes();
  long long const from = writes();
  ASSERT_TRUE(WaitWhileGrowing(writes, from + 1000000)) << "output stopped";
  auto const after = sizes();
  for (const auto& [field, size] : before) {
    EXPECT_GT(size, 0) << "no " << field << " in /proc/" << counter.Pid() << "/status";
    EXPECT_LE(after.at(field), size) << field << " in kB, after " << writes() - from << " lines";
  }
}

// Each line is flushed with one write, so a kill at any moment leaves whole lines only.
class CounterProcessKill : public testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(CounterProcessKill, KillAtAnyMomentLeavesOnlyWholeLinesFromOne) {
  TempFile out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.Fd()}});
  std::this_thread::sleep_for(GetParam());
  EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd, LastLine::Whole));
}

INSTANTIATE_TEST_SUITE_P(Delays, CounterProcessKill,
                         testing::Values(0us, 200us, 1000us, 5000us, 20000us, 100000us),
                         [](const auto& test) {
                           return "After" + std::to_string(test.param.count()) + "us";
                         });

class CounterProcessSignal : public testing::TestWithParam<int> {};

TEST_P(CounterProcessSignal, EndsByTheDefaultActionOfItsSignal) {
  // SIGQUIT's default action dumps core: leave none behind.
  rlimit const noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  Pipe out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.write}});
  out.CloseWrite();
  ASSERT_EQ(Read(out.read, 2), "1\n");
  std::optional<int> const status = counter.EndWith(GetParam());
  EXPECT_TRUE(EndedBy(status, GetParam())) << Describe(status);
}

INSTANTIATE_TEST_SUITE_P(Signals, CounterProcessSignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL),
                         [](const auto& test) { return SignalName(test.param); });

TEST(CounterProcess, EndsThroughSigpipeWhenTheReaderGoes) {
  Pipe out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.write}});
  out.CloseWrite();
  ASSERT_EQ(Read(out.read, 6), "1\n2\n3\n");
  out.CloseRead();
  std::optional<int> const status = counter.WaitFor(deadline);
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
}

// The signals of a /proc/PID/status mask ("SigIgn: 0000000000001001"), by name.
std::string SignalNames(std::uint64_t mask) {
  std::string names;
  for (int signal = 1; signal <= 64; ++signal) {
    if ((mask >> (signal - 1) & 1U) != 0) names += (names.empty() ? "" : " ") + SignalName(signal);
  }
  return names.empty() ? "none" : names;
}

std::uint64_t MaskOf(const std::vector<int>& signals) {
  std::uint64_t mask = 0;
  for (int const signal : signals) mask |= std::uint64_t{1} << (signal - 1);
  return mask;
}

// The two signals glibc keeps for itself, below SIGRTMIN: sigfillset leaves them out, and
// posix_spawn starts every program with both ignored.
std::vector<int> GlibcsOwnSignals() {
  sigset_t all;
  sigfillset(&all);
  std::vector<int> own;
  for (int signal = 1; signal < SIGRTMIN; ++signal) {
    if (sigismember(&all, signal) == 0) own.push_back(signal);
  }
  return own;
}

// The handlers the sanitizers' run time installs for itself: the one thing it may change.
const std::vector<int> runTimeHandlers =
#ifdef __SANITIZE_ADDRESS__
    {SIGBUS, SIGFPE, SIGSEGV};
#else
    {};
#endif

// Its ignored, blocked and caught signals are exactly these, every signal there is.
testing::AssertionResult HasSignals(pid_t pid, std::uint64_t ignored, std::uint64_t blocked,
                                    std::uint64_t caught) {
  const std::pair<const char*, std::uint64_t> sets[] = {
      {"SigIgn", ignored}, {"SigBlk", blocked}, {"SigCgt", caught}};
  std::string wrong;
  for (const auto& [field, expected] : sets) {
    std::optional<std::string> const text = ProcStatus(pid, field);
    if (!text) return testing::AssertionFailure() << "/proc/" << pid << "/status is unreadable";
    std::uint64_t const mask = std::stoull(*text, nullptr, 16);
    if (mask != expected) {
      wrong += std::string("\n  ") + field + ": " + SignalNames(mask) + "; expected " +
               SignalNames(expected);
    }
  }
  if (!wrong.empty()) return testing::AssertionFailure() << "its signals differ:" << wrong;
  return testing::AssertionSuccess();
}

struct FoundCase {
  const char* name;
  std::vector<int> ignored;
  std::vector<int> blocked;
};
void PrintTo(const FoundCase& c, std::ostream* out) { *out << c.name; }

class CounterProcessSignalsFound : public testing::TestWithParam<FoundCase> {};

// It registers no handler and changes no disposition or mask: what it was started with still
// holds after its first line and after some hundred thousand.
TEST_P(CounterProcessSignalsFound, KeepsEverySignalAsItFoundIt) {
  SKIP_UNDER_EMULATION("the signal sets in /proc/PID/status are the emulator's, which catches all");
  const FoundCase& c = GetParam();
  TempFile out;
  Process counter({.args = {CounterPath()},
                   .streams = {.out = out.Fd()},
                   .ignored = c.ignored,
                   .blocked = c.blocked});
  std::uint64_t const ignored = MaskOf(c.ignored) | MaskOf(GlibcsOwnSignals());
  auto const hasItsSignals = [&] {
    return HasSignals(counter.Pid(), ignored, MaskOf(c.blocked), MaskOf(runTimeHandlers));
  };
  auto const size = [&] { return out.Size().value_or(-1); };
  ASSERT_TRUE(WaitWhileGrowing(size, 2)) << "no output";
  EXPECT_TRUE(hasItsSignals()) << "after its first line";
  auto const lines = static_cast<long long>(Lines(1, 300000, lineEnd).size());
  ASSERT_TRUE(WaitWhileGrowing(size, lines)) << "output stopped";
  EXPECT_TRUE(hasItsSignals()) << "after 300000 lines";
  EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
}

const FoundCase foundCases[] = {
    {"clean start", {}, {}},
    // As nohup leaves SIGHUP, and as some launchers leave SIGPIPE, with a few signals blocked.
    {"mixed start", {SIGHUP, SIGPIPE}, {SIGINT, SIGALRM, SIGCHLD, SIGRTMIN + 1}},
};
INSTANTIATE_TEST_SUITE_P(Starts, CounterProcessSignalsFound, testing::ValuesIn(foundCases),
                         [](const auto& test) { return TestName(test.param.name); });

// Kills and reaps a process that became ours when its parent ended.
struct Adopted {
  pid_t pid = -1;
  Adopted() = default;
  Adopted(const Adopted&) = delete;
  Adopted& operator=(const Adopted&) = delete;
  ~Adopted() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

// It outlives the process that started it: a parent that starts it and exits leaves it counting,
// under the nearest subreaper, here the test.
TEST(CounterProcess, OutlivesTheProcessThatStartedIt) {
  SKIP_UNDER_EMULATION(
      "this test program, emulated too, cannot become a subreaper (qemu-user "
      "refuses PR_SET_CHILD_SUBREAPER)");
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
  TempFile out;
  Pipe told;
  Adopted counter;
  pid_t const parent = fork();
  ASSERT_GE(parent, 0) << std::strerror(errno);
  if (parent == 0) {
    // The middle parent: starts it, tells its pid, and once it is counting (a death signal
    // asked for later would never come) ends without a word, killing nothing.
    try {
      Process started({.args = {CounterPath()}, .streams = {.out = out.Fd()}});
      pid_t const pid = started.Pid();
      bool const sent = write(told.write, &pid, sizeof pid) == sizeof pid;
      _exit(sent && WaitUntil([&] { return out.HasAtLeast(2); }) ? 0 : 1);
    } catch (...) {
      _exit(1);
    }
  }
  told.CloseWrite();
  std::string const pid = Read(told.read, sizeof(pid_t));
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  ASSERT_EQ(pid.size(), sizeof(pid_t));
  std::memcpy(&counter.pid, pid.data(), sizeof(pid_t));

  EXPECT_EQ(ProcStatus(counter.pid, "PPid"), std::to_string(getpid()));
  auto const size = [&] { return out.Size().value_or(-1); };
  long long const then = size();
  EXPECT_TRUE(WaitWhileGrowing(size, then + 100000)) << "stopped counting when its parent ended";
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// With a full disk, no standard output at all, or a reader gone while SIGPIPE is ignored, every
// write fails: it goes on turning the loop (its CPU time grows), makes no further write once the
// stream has failed, and says nothing. Under emulation the CPU time is the emulator's, which spends
// it only while the program runs; its count of writes is left out.
enum class Output { FullDisk, Closed, ReaderGone };

struct FailingCase {
  const char* name;
  Output out;
  std::vector<int> ignored;
};
void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

class CounterProcessFailingOutput : public testing::TestWithParam<FailingCase> {};

TEST_P(CounterProcessFailingOutput, KeepsCountingSilentlyWhenOutputFails) {
  const FailingCase& c = GetParam();
  Pipe reader;
  int out = closedFd;
  if (c.out == Output::FullDisk) {
    out = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
  } else if (c.out == Output::ReaderGone) {
    out = reader.write;
  }
  Pipe err;
  Process counter(
      {.args = {CounterPath()}, .streams = {.out = out, .err = err.write}, .ignored = c.ignored});
  err.CloseWrite();
  if (c.out == Output::FullDisk) {
    close(out);
  } else if (c.out == Output::ReaderGone) {
    reader.CloseWrite();
    ASSERT_EQ(Read(reader.read, 6), "1\n2\n3\n");
    reader.CloseRead();
  }
  auto const ticks = [&] { return CpuTicks(counter.Pid()); };
  // Well past its first failed write: from here on it must make no write at all.
  ASSERT_TRUE(WaitUntil([&] { return ticks().value_or(0) >= 2; })) << "not turning the loop";
  std::optional<long long> const before = ticks();
  std::optional<long long> const writes = ProcIo(counter.Pid(), "syscw");
  ASSERT_TRUE(before && writes) << "/proc/" << counter.Pid() << " is unreadable";
  EXPECT_TRUE(WaitUntil([&] { return ticks().value_or(0) >= *before + 5; }))
      << "not turning the loop";
  if (!emulated) {
    EXPECT_EQ(ProcIo(counter.Pid(), "syscw"), writes) << "wrote again after a failed write";
  }
  EXPECT_TRUE(counter.Running()) << "ended on a failed write";
  std::optional<int> const status = counter.EndWith(SIGKILL);
  EXPECT_TRUE(EndedBy(status, SIGKILL)) << Describe(status);
  EXPECT_EQ(Read(err.read, 1), "");
  SKIP_UNDER_EMULATION("that it writes no more: /proc/PID/io counts the emulator's writes");
}

const FailingCase failingCases[] = {
    {"disk full", Output::FullDisk, {}},
    {"closed", Output::Closed, {}},
    {"reader gone with SIGPIPE ignored", Output::ReaderGone, {SIGPIPE}},
};
INSTANTIATE_TEST_SUITE_P(Outputs, CounterProcessFailingOutput, testing::ValuesIn(failingCases),
                         [](const auto& test) { return TestName(test.param.name); });

}  // namespace

// The program as a user starts it, what Linux alone shows of it: its system calls and memory,
// how it ends, the signals it is given, the rest of its process as it was given, and its parent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulation.h"
#include "expected_lines.h"
#include "launcher.h"
#include "proc_files.h"
#include "process_attributes.h"
#include "qemu_strace.h"
#include "reported_calls.h"
#include "signal_sets.h"
#include "syscall_trace.h"
#include "terminal.h"
#include "test_names.h"

namespace {

using namespace suite;

// Lines the emulator's log is taken over: past the stdio buffer's size many times.
constexpr long long loggedLines = 20000;

// Under emulation: its calls, as its emulator logs them, over that many lines to /dev/null.
std::vector<TracedCall> LoggedToNull() {
  EmulatorLog const log;
  int const null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_GE(null, 0);
  Process counter(log.Logging({.args = {CounterPath()}, .streams = {.out = null}}));
  close(null);
  // Each write takes a line of 20 bytes or more in the log.
  EXPECT_TRUE(WaitWhileGrowing([&] { return log.Size().value_or(-1); }, loggedLines * 20))
      << "output stopped";
  EXPECT_TRUE(counter.Kill());
  return log.Calls();
}

// Each line goes out in a write call of its own. Natively, between two stops, the kernel's count
// of write calls grows by the lines written, and its count of bytes by their size (counted over a
// window: a sanitizer run time writes on its own at start). Under emulation, where those counts
// are the emulator's, its log shows each write to standard output handing over one whole line.
TEST(CounterProcess, WritesEachLineWithOneWriteCall) {
  TempFile out;
  EmulatorLog const log;
  Process counter(log.Logging({.args = {CounterPath()}, .streams = {.out = out.Handle()}}));
  if (Emulated()) {
    auto const size = static_cast<long long>(Lines(1, loggedLines, lineEnd).size());
    ASSERT_TRUE(WaitWhileGrowing([&] { return out.Size().value_or(-1); }, size))
        << "output stopped";
    EXPECT_TRUE(counter.Kill());
    std::string const output = out.Contents();
    EXPECT_TRUE(IsCountFromOne(output, lineEnd));
    EXPECT_TRUE(OneWriteALine(log.Calls(), output));
    return;
  }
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

// Nothing waits between turns: it asks for no sleep, no yield, no read and no call that could
// block. Writing to /dev/null, over a million lines its every call but a write to standard output
// is reported to us, and none comes; over a window of turns traced, it makes no system call but
// the write of each line. What it asks for is what it calls: the kernel also puts it to sleep for
// reasons of its own (a page fault served from disk, reclaim), so its context switches are no
// measure of that. Under emulation its log shows the calls: after the C run time's start-up, none
// but those writes (no handler, thread or descriptor flag).
TEST(CounterProcess, RunsFlatOutMakingNoSystemCallButWrite) {
  if (Emulated()) {
    EXPECT_TRUE(OnlyStartUpThenWrites(LoggedToNull(), ProgramSyscall("rseq")));
    SKIP_UNDER_EMULATION("its calls over a million lines: the kernel sees the emulator's");
  }
  // Readable: a read of standard input would return at once, and show only as a call.
  int const null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ReportedCalls counter({CounterPath()}, null, null);
  close(null);
  auto const writes = [&] { return ProcIo(counter.Pid(), "syscw").value_or(-1); };
  ASSERT_TRUE(WaitWhileGrowing(writes, 10000)) << "no output";
  std::size_t const made = counter.Made();
  long long const from = writes();
  ASSERT_GE(from, 0) << "/proc/" << counter.Pid() << "/io is unreadable";
  // A call ends the wait: a sleep in every turn would make the million lines long to come.
  auto const linesOrCall = [&] { return counter.Made() > made ? LLONG_MAX : writes(); };
  ASSERT_TRUE(WaitWhileGrowing(linesOrCall, from + 1000000))
      << "output stopped after " << writes() - from << " lines, with " << Show(counter.Since(made));
  EXPECT_EQ(counter.Since(made), (std::map<std::string, long long>{}))
      << "over " << writes() - from << " lines: " << Show(counter.Since(made));

  constexpr long long window = 20000;
  std::map<std::string, long long> calls;
  ASSERT_TRUE(TraceSystemCalls(counter.Pid(), window, calls));
  EXPECT_EQ(calls, (std::map<std::string, long long>{{"write to 1", window}})) << Show(calls);
  EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
}

// It allocates nothing: over a million lines its resident and data sizes stay as they were.
// (Resident pages are code too: code the loop had not run before shows as well.) Under emulation,
// where the sizes are the emulator's, with its translated code, its log shows no call that takes
// or gives back memory after its first line.
TEST(CounterProcess, AllocatesNothing) {
  if (Emulated()) {
    EXPECT_TRUE(NoMemoryCallAfterItsFirstLine(LoggedToNull()));
    SKIP_UNDER_EMULATION(
        "memory it touches without a call: the sizes in /proc/PID/status are the emulator's");
  }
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

// A kill at any moment, from its start on, leaves the count from 1, but for the line it cut
// short during its write (WritesEachLineWithOneWriteCall shows each line is one write).
class CounterProcessKill : public testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(CounterProcessKill, KillAtAnyMomentLeavesTheCountFromOne) {
  TempFile out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.Handle()}});
  std::this_thread::sleep_for(GetParam());
  EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd, LastLine::MayBeCut));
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
                   .streams = {.out = out.Handle()},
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

struct StartCase {
  const char* name;
  bool ownGroup = false;  // as a shell with job control starts a job
  int niceBy = 0;         // above ours, as nice -n does
  std::optional<int> policy{};
  std::vector<std::pair<int, rlimit>> limits{};  // lowered to at most these, as ulimit does
  std::optional<mode_t> umask{};
  bool inFolder = false;       // a working folder not ours
  bool jobServer = false;      // descriptors 3 and 4 a pipe, as make leaves its job server's
  bool quietTerminal = false;  // no echo or line editing, as stty -echo -icanon leaves it
  std::vector<int> ignored{};
  std::vector<int> blocked{};
};
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

// One of ours, closed when done with.
struct Descriptor {
  int fd;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

class CounterProcessFound : public testing::TestWithParam<StartCase> {};

// One attribute of the process: what the launcher gave, and how it is read from outside.
struct Attribute {
  std::string name;
  std::string given;
  // Given functions by pointer: UBSan takes a reference to an ARM Thumb function, whose address
  // is odd, for a misaligned one.
  std::function<std::string(pid_t)> read;
  const char* emulatorsOwn = nullptr;  // why the emulator's, not the program's, under emulation
};

// Nothing of the process a user or its launcher would notice changes: started with its input and
// errors on a terminal, as from a shell with its output to a file, it keeps after its first line
// and after some hundred thousand each attribute as the launcher gave it.
TEST_P(CounterProcessFound, KeepsItsProcessAsItFoundIt) {
  const StartCase& c = GetParam();
  Terminal terminal;
  Descriptor const ownTty{open(terminal.Path(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  int const tty = ownTty.fd;
  ASSERT_GE(tty, 0) << terminal.Path() << ": " << std::strerror(errno);
  if (c.quietTerminal) {
    termios modes{};
    ASSERT_EQ(tcgetattr(tty, &modes), 0);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    ASSERT_EQ(tcsetattr(tty, TCSANOW, &modes), 0);
  }
  TempFile out;
  TempDir folder;
  Pipe jobServer;
  pid_t const self = getpid();
  Given given{.args = {CounterPath()},
              .fds = {{STDIN_FILENO, tty}, {STDOUT_FILENO, out.Handle()}, {STDERR_FILENO, tty}},
              .ownGroup = c.ownGroup,
              .nice = std::min(std::stoi(NiceOf(self)) + c.niceBy, 19),
              .policy = c.policy,
              .umask = c.umask,
              .directory = c.inFolder ? folder.Path() : nullptr,
              .withoutPtraceCapability = true,
              .ignored = c.ignored,
              .blocked = c.blocked};
  if (c.jobServer) given.fds.insert(given.fds.end(), {{3, jobServer.read}, {4, jobServer.write}});
  std::map<int, std::string> limits;
  for (const auto& [resource, name] : ResourceLimits()) limits[resource] = LimitOf(self, resource);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' run time turns core dumps off for itself.
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  limits[RLIMIT_CORE] = ShowLimit({0, core.rlim_max});
#endif
  for (const auto& [resource, most] : c.limits) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(resource, &limit), 0);
    limit = {std::min(limit.rlim_cur, most.rlim_cur), std::min(limit.rlim_max, most.rlim_max)};
    given.limits.emplace_back(resource, limit);
    limits[resource] = ShowLimit(limit);
  }
  std::string const modes = TerminalModesOf(tty);
  char folderPath[PATH_MAX];
  ASSERT_TRUE(!c.inFolder || realpath(folder.Path(), folderPath) != nullptr);
  std::vector<std::pair<int, int>> fds(given.fds.begin(), given.fds.end());

  Launched counter(given);
  pid_t const pid = counter.Pid();
  std::vector<Attribute> attributes = {
      {"process group", c.ownGroup ? std::to_string(pid) : ProcessGroupOf(self), &ProcessGroupOf},
      {"session", SessionOf(self), &SessionOf},
      {"nice value", std::to_string(*given.nice), &NiceOf},
      {"scheduling", c.policy ? ShowScheduling(*c.policy, 0) : SchedulingOf(self), &SchedulingOf},
      {"name", ShowName(counter.Command().front()), &NameOf},
      {"command line", ShowCommandLine(counter.Command()), &CommandLineOf,
       "/proc/PID/cmdline is the emulator's own"},
      {"umask", c.umask ? ShowUmask(*c.umask) : UmaskOf(self), &UmaskOf},
      {"working folder", c.inFolder ? folderPath : FolderOf(self), &FolderOf},
      {"descriptors", ShowDescriptors(fds), &DescriptorsOf},
      {"terminal modes", modes, [&](pid_t) { return TerminalModesOf(tty); }},
      {"tracer", "0", &TracerOf},
      {"dumpable", "yes", &DumpableOf},
  };
  for (const auto& [resource, name] : ResourceLimits()) {
    attributes.push_back(
        {name, limits[resource], [r = resource](pid_t p) { return LimitOf(p, r); }});
  }
  auto const keepsThem = [&](const char* when) {
    for (const Attribute& attribute : attributes) {
      if (Emulated() && attribute.emulatorsOwn != nullptr) continue;
      if (std::string const now = attribute.read(pid); now != attribute.given) {
        ADD_FAILURE() << attribute.name << ", given as " << attribute.given << ", is " << now << " "
                      << when;
      }
    }
  };
  auto const size = [&] { return out.Size().value_or(-1); };
  ASSERT_TRUE(WaitWhileGrowing(size, 2)) << "no output";
  keepsThem("after its first line");
  auto const lines = static_cast<long long>(Lines(1, 300000, lineEnd).size());
  ASSERT_TRUE(WaitWhileGrowing(size, lines)) << "output stopped";
  keepsThem("after 300000 lines");
  EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
  std::string leftOut;
  for (const Attribute& attribute : attributes) {
    if (attribute.emulatorsOwn != nullptr) {
      leftOut += (leftOut.empty() ? "" : "; ") + attribute.name + ": " + attribute.emulatorsOwn;
    }
  }
  if (!leftOut.empty()) SKIP_UNDER_EMULATION(leftOut);
}

const StartCase startCases[] = {
    {.name = "clean start"},
    {.name = "mixed start",
     .ownGroup = true,
     .niceBy = 3,
     .policy = SCHED_BATCH,
     .limits = {{RLIMIT_CORE, {0, rlim_t{1} << 30}},
                {RLIMIT_NOFILE, {256, RLIM_INFINITY}},
                {RLIMIT_FSIZE, {rlim_t{1} << 30, RLIM_INFINITY}},
                {RLIMIT_CPU, {3600, RLIM_INFINITY}}},
     .umask = 0027,
     .inFolder = true,
     .jobServer = true,
     .quietTerminal = true,
     .ignored = {SIGHUP, SIGPIPE},
     .blocked = {SIGINT, SIGALRM, SIGCHLD, SIGRTMIN + 1}},
};
INSTANTIATE_TEST_SUITE_P(Starts, CounterProcessFound, testing::ValuesIn(startCases),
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
      Process started({.args = {CounterPath()}, .streams = {.out = out.Handle()}});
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

}  // namespace

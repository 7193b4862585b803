// The program as a user starts it, on Linux: what it writes, how it ends, what it does with
// pipes, files and failing output; and, through the loop harness, what every turn does.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "posix_support.h"
#include "program_under_test.h"
#include "turn_trace.h"

namespace {

using namespace posix;

constexpr std::string_view lineEnd = "\n";

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

TEST(CounterProcess, CountsFromOneWhateverTheArgumentsAndEnvironment) {
  std::vector<std::string> const here = CurrentEnvironment();
  std::vector<std::string> grouping = here;
  grouping.insert(grouping.end(), {"LC_ALL=en_US.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE"});
  std::string const counter = CounterPath();
  const StartCase cases[] = {
      {"no arguments", {counter}, here},
      {"options and numbers", {counter, "--help", "--version", "-n", "5", "100"}, here},
      {"empty and odd arguments", {counter, "", " ", "\x01\xff", "-"}, here},
      {"no environment at all", {counter}, {}},
      {"locales that group digits", {counter}, grouping},
  };
  std::string const expected = Lines(1, 200000, lineEnd);
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Process program({.args = c.args, .streams = {.out = out.write}, .env = c.env});
    out.CloseWrite();
    EXPECT_TRUE(SameOutput(Read(out.read, expected.size()), expected));
  }
}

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

// Each line is flushed with one write, so a kill at any moment leaves whole lines only.
TEST(CounterProcess, KillAtAnyMomentLeavesOnlyWholeLinesFromOne) {
  for (std::chrono::microseconds const delay : {0us, 200us, 1000us, 5000us, 20000us, 100000us}) {
    SCOPED_TRACE(delay.count());
    TempFile out;
    Process counter({.args = {CounterPath()}, .streams = {.out = out.Fd()}});
    std::this_thread::sleep_for(delay);
    EXPECT_TRUE(EndedBy(counter.EndWith(SIGKILL), SIGKILL));
    EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd, LastLine::Whole));
  }
}

TEST(CounterProcess, EndsByTheDefaultActionOfItsSignal) {
  // SIGQUIT's default action dumps core: leave none behind.
  rlimit const noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  for (int const signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    Pipe out;
    Process counter({.args = {CounterPath()}, .streams = {.out = out.write}});
    out.CloseWrite();
    ASSERT_EQ(Read(out.read, 2), "1\n");
    std::optional<int> const status = counter.EndWith(signal);
    EXPECT_TRUE(EndedBy(status, signal)) << Describe(status);
  }
}

TEST(CounterProcess, EndsThroughSigpipeWhenTheReaderGoes) {
  Pipe out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.write}});
  out.CloseWrite();
  ASSERT_EQ(Read(out.read, 6), "1\n2\n3\n");
  out.CloseRead();
  std::optional<int> const status = counter.WaitFor(deadline);
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
}

// With a full disk or no standard output at all, every write fails: it goes on turning the loop
// (its CPU time grows), makes no further write once the stream has failed, and says nothing.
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
    Process counter({.args = {CounterPath()}, .streams = {.out = c.out, .err = err.write}});
    err.CloseWrite();
    auto const ticks = [&] { return CpuTicks(counter.Pid()); };
    // Well past its first line, whose write failed: from here on it must make no write at all.
    ASSERT_TRUE(WaitUntil([&] { return ticks().value_or(0) >= 2; })) << "not turning the loop";
    std::optional<long long> const before = ticks();
    std::optional<long long> const writes = ProcIo(counter.Pid(), "syscw");
    ASSERT_TRUE(before && writes) << "/proc/" << counter.Pid() << " is unreadable";
    EXPECT_TRUE(WaitUntil([&] { return ticks().value_or(0) >= *before + 5; }))
        << "not turning the loop";
    EXPECT_EQ(ProcIo(counter.Pid(), "syscw"), writes) << "wrote again after a failed write";
    EXPECT_TRUE(counter.Running()) << "ended on a failed write";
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
    Process harness({.args = c.args, .streams = {.out = out.write, .err = err.write}});
    out.CloseWrite();
    err.CloseWrite();
    EXPECT_TRUE(SameOutput(Read(out.read, c.expected.size()), c.expected));
    EXPECT_TRUE(EndedBy(harness.EndWith(SIGKILL), SIGKILL));
    EXPECT_EQ(Read(err.read, 4096), "");
  }
}

// Each turn writes its whole line n, and only then makes the probe's checks, all of them, once.
TEST(CountingLoop, EveryTurnProbesOnceAfterItsLineIsOut) {
  constexpr std::int64_t turns = 20000;
  auto const outputSize = static_cast<long long>(Lines(1, turns + 1, lineEnd).size());
  for (const WaitingCase& c : waitingCases) {
    SCOPED_TRACE(*c.waiting != '\0' ? c.waiting : "nothing waiting");
    TempFile out;
    TempFile trace;
    std::vector<std::string> args{HARNESS_PATH, "0", "trace"};
    if (*c.waiting != '\0') args.emplace_back(c.waiting);
    Process harness({.args = args, .streams = {.out = out.Fd(), .err = trace.Fd()}});
    EXPECT_TRUE(WaitUntil([&] { return out.HasAtLeast(outputSize); })) << "output stopped";
    EXPECT_TRUE(EndedBy(harness.EndWith(SIGKILL), SIGKILL));
    std::string const output = out.Contents();
    EXPECT_TRUE(IsCountFromOne(output, lineEnd));
    EXPECT_TRUE(EveryTurnChecks(ParseTrace(trace.Contents()), c.checks, lineEnd, turns));
  }
}

}  // namespace

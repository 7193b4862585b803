// The program as a user starts it, on Linux and on Windows alike: what it writes whatever it is
// started with, to a pipe or a file, what it does with its standard input, and how it goes on
// when every write fails. What one platform alone has is in its own suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "expected_lines.h"
#include "grouping_locale.h"
#include "own_calls.h"
#include "shared_cases.h"
#include "standard_input.h"
#include "test_names.h"
#include "turn_trace.h"

namespace {

using namespace suite;

// Lines read from a start.
constexpr std::int64_t startLines = OnLinuxOrWindows(200000, 3000);
constexpr std::int64_t inputLines = OnLinuxOrWindows(50000, 3000);

enum class Environment { Ours, Empty, Another, Crowded, GroupingLocale };

// Variables its own name suggests, in every odd form, among locale and terminal ones: nothing
// in them is a start, a step or an end. Each such name's first and last value is a number, as the
// C library finds a name's first and qemu-user hands on only its last.
std::vector<std::string> Crowded() {
  const char* const names[] = {
      "COUNTER",     "COUNTER_START", "COUNTER_FROM", "COUNTER_STEP", "COUNTER_MAX",
      "COUNTER_END", "COUNTER_LIMIT", "COUNTER_OPTS", "COUNT",        "START",
      "FROM",        "STEP",          "BEGIN",        "FIRST",        "N"};
  std::vector<std::string> env;
  for (const char* name : names) {
    for (const char* value : {"5", "-3", "0", "2147483647", "x"}) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  env.insert(env.end(),
             {"COUNTER_START=", "COUNTER_START", std::string("START=\xff\xfe") + "7", "\xc3\x28=1",
              "COUNTER_FROM=" + std::string(30000, '9'), "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8",
              "LC_NUMERIC=de_DE", "LANGUAGE=de", "TERM=dumb", "COLUMNS=3", "LINES=1", "NO_COLOR=1",
              "POSIXLY_CORRECT=1", "TZ=Pacific/Kiritimati"});
  for (const char* name : names) env.push_back(std::string(name) + "=5");
  return env;
}

struct StartCase {
  const char* name;
  std::vector<std::string> args;  // after its path
  Environment env;
};
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class CounterProcessStart : public testing::TestWithParam<StartCase> {};

// Nothing goes to standard error either, and once it writes it makes no call but its writes.
TEST_P(CounterProcessStart, CountsFromOneWhateverTheArgumentsAndEnvironment) {
  const StartCase& c = GetParam();
  std::vector<std::string> args{CounterPath()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::optional<std::vector<std::string>> env;
  if (c.env == Environment::Empty) {
    env.emplace();
  } else if (c.env == Environment::Another) {
    env = {"LANG=de_DE.UTF-8", "LC_ALL=de_DE", "COUNTER=5"};
  } else if (c.env == Environment::Crowded) {
    env = Crowded();
  }
  TempDir locales;
  if (c.env == Environment::GroupingLocale) {
    SKIP_WHERE_LEFT_OUT(LeftOut::LocaleInEnvironment);
    if (std::optional<std::string> const why = BuildGroupingLocale(locales)) {
      // Under CI a skip would pass: there the machine must have what it takes.
      if (InCi()) FAIL() << "cannot build a locale that groups digits: " << *why;
      GTEST_SKIP() << "cannot build a locale that groups digits (Debian: install locales): "
                   << *why;
    }
    env = GroupingLocaleEnvironment(locales);
  }
  std::string const expected = Lines(1, startLines, lineEnd);
  Pipe out;
  Pipe err;
  OwnCalls const own;
  Process counter(
      own.Watching({.args = args, .streams = {.out = out.write, .err = err.write}, .env = env}));
  out.CloseWrite();
  err.CloseWrite();
  std::string output;
  testing::AssertionResult const calls =
      own.OnlyWritesWhileReading(counter, out.read, expected.size(), output);
  EXPECT_TRUE(SameOutput(output, expected));
  EXPECT_TRUE(calls);
  EXPECT_EQ(own.Errors(err.read), "");
}

const StartCase startCases[] = {
    {"no arguments", {}, Environment::Ours},
    {"options and numbers", {"--help", "--version", "/?", "-n", "5", "100"}, Environment::Ours},
    {"empty and odd arguments", {"", " ", "\x01\xff", "-"}, Environment::Ours},
    {"no environment at all", {}, Environment::Empty},
    {"another environment", {}, Environment::Another},
    {"a crowded environment", {}, Environment::Crowded},
    {"locales that group digits", {}, Environment::GroupingLocale},
};
INSTANTIATE_TEST_SUITE_P(Starts, CounterProcessStart, testing::ValuesIn(startCases),
                         [](const auto& test) { return TestName(test.param.name); });

// Ended at some moment, it has left the count from 1 in whole lines, but for the line a kill cut
// short during its write. That each line is one write is for its calls to show.
TEST(CounterProcess, WritesWholeLinesToAFile) {
  TempFile out;
  Process counter({.args = {CounterPath()}, .streams = {.out = out.Handle()}});
  EXPECT_TRUE(WaitWhileGrowing([&] { return out.Size().value_or(-1); }, 20000)) << "output stopped";
  EXPECT_TRUE(counter.Kill());
  EXPECT_TRUE(IsCountFromOne(out.Contents(), lineEnd, LastLine::MayBeCut));
}

// Its standard input, in each form a shell gives it (a pipe with lines waiting, still open for
// more, among them): what was waiting is all still there when it has counted a while, a file's
// offset has not moved, and once it writes it makes no call but its writes.
struct InputCase {
  const char* name;
  InputForm form;
  std::optional<LeftOut> leftOut;  // where a platform cannot give it
};
void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

class CounterProcessInput : public testing::TestWithParam<InputCase> {};

TEST_P(CounterProcessInput, NeverReadsStandardInput) {
  const InputCase& c = GetParam();
  if (c.leftOut) SKIP_WHERE_LEFT_OUT(*c.leftOut);
  Input in(c.form);
  Pipe out;
  Pipe err;
  OwnCalls const own;
  Process counter(
      own.Watching({.args = {CounterPath()},
                    .streams = {.in = in.Handle(), .out = out.write, .err = err.write}}));
  out.CloseWrite();
  err.CloseWrite();
  std::string const expected = Lines(1, inputLines, lineEnd);
  std::string output;
  testing::AssertionResult const calls =
      own.OnlyWritesWhileReading(counter, out.read, expected.size(), output);
  EXPECT_TRUE(SameOutput(output, expected));
  EXPECT_TRUE(calls);
  EXPECT_TRUE(in.Unread());
}

const InputCase inputCases[] = {
    {"a pipe with lines waiting", InputForm::WaitingPipe, std::nullopt},
    {"a pipe already ended", InputForm::EndedPipe, std::nullopt},
    {"none", InputForm::None, std::nullopt},
    {"the null device", InputForm::NullDevice, std::nullopt},
    {"a file", InputForm::File, std::nullopt},
    {"a file open to read and write", InputForm::ReadWriteFile, LeftOut::ReadWriteInput},
    {"a folder", InputForm::Directory, LeftOut::FolderInput},
    {"a socket", InputForm::Socket, LeftOut::SocketInput},
};
INSTANTIATE_TEST_SUITE_P(Inputs, CounterProcessInput, testing::ValuesIn(inputCases),
                         [](const auto& test) { return TestName(test.param.name); });

// With every write failing it goes on turning the loop and probing, silently, and tries no write
// after the first failed one: the harness's trace shows the turns going on, each with all its
// checks, while the program beside it is still running, and where its own calls can be seen, it
// turns on making none.
enum class Output { FullDisk, Closed, ReaderGone };

struct FailingCase {
  const char* name;
  Output out;
};
void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

class CounterProcessFailingOutput : public testing::TestWithParam<FailingCase> {};

TEST_P(CounterProcessFailingOutput, KeepsCountingSilentlyWhenOutputFails) {
  const FailingCase& c = GetParam();
  if (c.out == Output::FullDisk) SKIP_WHERE_LEFT_OUT(LeftOut::AlwaysFullDevice);
  // The program's output and the harness's, each failing the same way.
  Pipe counterReader;
  Pipe harnessReader;
  auto const output = [&](Pipe& reader) {
    if (c.out == Output::FullDisk) return AlwaysFullOutput();
    return c.out == Output::ReaderGone ? reader.write : closedFd;
  };
  Fd const counterOut = output(counterReader);
  Fd const harnessOut = output(harnessReader);
  Pipe err;
  TempFile trace;
  Launch counterLaunch{.args = {CounterPath()}, .streams = {.out = counterOut, .err = err.write}};
  Launch harnessLaunch{.args = {HarnessPath(), "0", "trace"},
                       .streams = {.out = harnessOut, .err = trace.Handle()}};
  // Linux would end it by SIGPIPE (process_posix_test shows that), as Windows would not.
  if (c.out == Output::ReaderGone) {
    counterLaunch = IgnoringBrokenPipe(counterLaunch);
    harnessLaunch = IgnoringBrokenPipe(harnessLaunch);
  }
  // Under emulation its own calls are its emulator's log's to tell, on its standard error: a
  // write of its own there shows in the log as a call after its failed write.
  OwnCalls const own;
  Process counter(own.Watching(counterLaunch));
  Process harness(harnessLaunch);
  err.CloseWrite();
  if (c.out == Output::FullDisk) {
    Close(counterOut);
    Close(harnessOut);
  }
  counterReader.CloseWrite();
  harnessReader.CloseWrite();
  harnessReader.CloseRead();
  if (c.out == Output::ReaderGone) {
    ASSERT_EQ(Read(counterReader.read, 3 * (1 + lineEnd.size())), Lines(1, 3, lineEnd));
  }
  counterReader.CloseRead();

  constexpr std::int64_t turns = 3000;
  // Enough bytes for that many turns however many digits the counts have.
  std::int64_t const traceSize =
      turns * 8 * static_cast<std::int64_t>(sizeof "-1 256 256 0 1 0 999999 999999");
  EXPECT_TRUE(WaitWhileGrowing([&] { return trace.Size().value_or(-1); }, traceSize))
      << "the loop stopped";
  EXPECT_TRUE(harness.Running()) << "the harness ended on a failed write";
  // Ended before its trace is read: on a slow machine the trace grows faster than it is read.
  EXPECT_TRUE(harness.Kill());
  std::vector<Check> const checks = ParseTrace(trace.Contents());
  EXPECT_TRUE(EveryTurnChecks(checks, NothingWaiting(), std::nullopt, turns));
  ASSERT_FALSE(checks.empty());
  // The first turn's write failed; the stream stays failed, so no turn after it tries one (where
  // the harness counts them: on Windows).
  auto const wrote = std::find_if(checks.begin(), checks.end(), [&](const Check& check) {
    return check.writes != checks.front().writes || check.flushes != checks.front().flushes;
  });
  EXPECT_TRUE(wrote == checks.end())
      << "turn " << (wrote - checks.begin()) / std::ssize(NothingWaiting().identifiers) + 1
      << " wrote again: " << wrote->writes << " writes and " << wrote->flushes
      << " flushes so far, " << checks.front().writes << " and " << checks.front().flushes
      << " after turn 1";

  if (!WhyLeftOutHere(LeftOut::ProgramsOwnCalls)) {
    EXPECT_TRUE(own.TurnOnWithNoWriteAfterAFailedOne(counter));
  }
  EXPECT_TRUE(counter.Running()) << "ended on a failed write";
  EXPECT_TRUE(counter.Kill());
  EXPECT_EQ(Read(err.read, 1), "");
}

const FailingCase failingCases[] = {
    {"disk full", Output::FullDisk},
    {"closed", Output::Closed},
    {"reader gone", Output::ReaderGone},
};
INSTANTIATE_TEST_SUITE_P(Outputs, CounterProcessFailingOutput, testing::ValuesIn(failingCases),
                         [](const auto& test) { return TestName(test.param.name); });

}  // namespace

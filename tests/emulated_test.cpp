// What the host kernel cannot tell of the program under emulation, told by the emulator: qemu-user
// logs the emulated program's own system calls, so the shipped program of a cross lane is held,
// from its trace, to one write a line, none after a failed one, and after its start-up no call
// but those writes (no handler, thread, descriptor change or memory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "emulation.h"
#include "expected_lines.h"
#include "proc_files.h"
#include "qemu_strace.h"
#include "test_names.h"

namespace {

using namespace suite;

// Our environment, with the emulator told to log the program's calls to its standard error.
std::vector<std::string> Traced() {
  std::vector<std::string> env = CurrentEnvironment();
  env.emplace_back("QEMU_STRACE=1");
  return env;
}

// Lines of a count from 1 a trace is taken over: past the stdio buffer's size many times.
constexpr std::int64_t tracedLines = 20000;

TEST(EmulatedCounter, WritesEachLineWithOneCallAndMakesNoOtherAfterStartUp) {
  TempFile out;
  TempFile trace;
  Process counter({.args = {CounterPath()},
                   .streams = {.out = out.Handle(), .err = trace.Handle()},
                   .env = Traced()});
  auto const size = static_cast<long long>(Lines(1, tracedLines, lineEnd).size());
  ASSERT_TRUE(WaitWhileGrowing([&] { return out.Size().value_or(-1); }, size)) << "output stopped";
  EXPECT_TRUE(counter.Kill());
  std::string const output = out.Contents();
  std::vector<TracedCall> const calls = ParseStrace(trace.Contents());
  EXPECT_TRUE(IsCountFromOne(output, lineEnd));
  EXPECT_TRUE(OneWriteALine(calls, output));
  EXPECT_TRUE(OnlyStartUpThenWrites(calls, ProgramSyscall("rseq")));
}

enum class Output { FullDisk, Closed, ReaderGone };

struct FailingCase {
  const char* name;
  Output out;
};
void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

class EmulatedCounterFailingOutput : public testing::TestWithParam<FailingCase> {};

// Its first write fails; it turns on (its emulator's CPU time grows well past that) and makes no
// call at all after it.
TEST_P(EmulatedCounterFailingOutput, TriesNoCallAfterItsFirstWriteFails) {
  const FailingCase& c = GetParam();
  Pipe reader;
  Fd out = closedFd;
  if (c.out == Output::FullDisk) out = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (c.out == Output::ReaderGone) {
    reader.CloseRead();
    out = reader.write;
  }
  TempFile trace;
  Process counter({.args = {CounterPath()},
                   .streams = {.out = out, .err = trace.Handle()},
                   .env = Traced(),
                   .ignored = {SIGPIPE}});
  if (c.out == Output::FullDisk) close(out);
  reader.CloseWrite();
  auto const failed = [&] {
    std::vector<TracedCall> const calls = ParseStrace(trace.Contents());
    return std::any_of(calls.begin(), calls.end(), [](const TracedCall& call) {
      return WritesOutput(call) && call.result.value_or(0) < 0;
    });
  };
  ASSERT_TRUE(WaitUntil(failed)) << "no failed write";
  std::optional<long long> const ticks = CpuTicks(counter.Pid());
  ASSERT_TRUE(ticks) << "/proc/" << counter.Pid() << " is unreadable";
  // A fifth of a second of turning: with a write each turn, thousands.
  EXPECT_TRUE(WaitUntil([&] { return CpuTicks(counter.Pid()).value_or(0) >= *ticks + 20; }))
      << "not turning the loop";
  EXPECT_TRUE(counter.Running()) << "ended on a failed write";
  EXPECT_TRUE(counter.Kill());
  std::vector<TracedCall> const calls = ParseStrace(trace.Contents());
  EXPECT_TRUE(OneFailedWriteThenNothing(calls));
  EXPECT_TRUE(OnlyStartUpThenWrites(calls, ProgramSyscall("rseq")));
}

const FailingCase failingCases[] = {
    {"disk full", Output::FullDisk},
    {"closed", Output::Closed},
    {"reader gone", Output::ReaderGone},
};
INSTANTIATE_TEST_SUITE_P(Outputs, EmulatedCounterFailingOutput, testing::ValuesIn(failingCases),
                         [](const auto& test) { return TestName(test.param.name); });

}  // namespace

// The judges of a program's system calls, shown to fail: of qemu-user's call log, each fault they
// are there to catch, written as qemu logs it, and the program's own log passes; ptrace's tracer,
// on a child that makes known calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "proc_files.h"
#include "qemu_strace.h"
#include "syscall_trace.h"
#include "waits.h"

namespace {

using namespace suite;

constexpr int rseq = 293;

// A start-up as the arm64 program's log shows it, up to its first line.
const std::string startUp =
    "12744 brk(NULL) = 0x0000005500021000\n"
    "12744 openat(AT_FDCWD,\"/etc/ld.so.cache\",O_RDONLY|O_CLOEXEC) = 4\n"
    "12744 mmap(NULL,75015,PROT_READ,MAP_PRIVATE,4,0) = 0x0000005502865000\n"
    "12744 close(4) = 0\n"
    "12744 Unknown syscall 293\n"
    "12744 futex(0x0000005502a93764,FUTEX_PRIVATE_FLAG|FUTEX_WAKE,2147483647,NULL,NULL,0) = 0\n"
    "12744 newfstatat(1,\"\",0x00000055028211a8,0x1000) = 0\n"
    "12744 ioctl(1,TCGETS,0x00000055028210c0) = -1 errno=25 (Inappropriate ioctl for device)\n";

std::string Write(int size) {
  return "12744 write(1,0x32eb0," + std::to_string(size) + ") = " + std::to_string(size) + "\n";
}

struct LogCase {
  const char* name;
  std::string log;
  std::string output;
  bool oneWriteALine;
  bool onlyStartUp;
};

TEST(StraceJudges, FailOnEveryFaultInTheLog) {
  const LogCase cases[] = {
      {"three lines", startUp + Write(2) + Write(2) + Write(2), "1\n2\n3\n", true, true},
      {"killed in its last write, before it landed",
       startUp + Write(2) + Write(2) + "12744 write(1,0x32eb0,2)", "1\n2\n", true, true},
      {"killed in its last write, after it landed",
       startUp + Write(2) + Write(2) + "12744 write(1,0x32eb0,2)", "1\n2\n3\n", true, true},
      {"a line in two writes", startUp + Write(2) + Write(1) + Write(1), "1\n2\n", false, true},
      {"two lines in one write", startUp + Write(4) + Write(2), "1\n2\n3\n", false, true},
      {"a short write", startUp + "1 write(1,0x1,2) = 1\n" + Write(2), "1\n2\n", false, true},
      {"a write made twice", startUp + Write(2) + Write(2) + Write(2), "1\n2\n", false, true},
      {"a line with no write", startUp + Write(2), "1\n2\n", false, true},
      {"a handler installed",
       startUp + "12744 rt_sigaction(SIGINT,0x5502821000,NULL) = 0\n" + Write(2), "1\n", true,
       false},
      {"a thread", startUp + "12744 clone(CLONE_VM|CLONE_THREAD,...) = 12745\n" + Write(2), "1\n",
       true, false},
      {"a descriptor flag changed",
       startUp + "12744 fcntl(1,F_SETFL,O_WRONLY|O_NONBLOCK) = 0\n" + Write(2), "1\n", true, false},
      {"another ioctl", startUp + "12744 ioctl(1,FIONBIO,0x55028210c0) = 0\n" + Write(2), "1\n",
       true, false},
      {"memory grown in the loop", startUp + Write(2) + "12744 brk(0x0000005500063000) = 0\n",
       "1\n", true, false},
      {"a map in the loop",
       startUp + Write(2) + "12744 mmap(NULL,4096,PROT_READ,MAP_PRIVATE,-1,0) = 0x55028\n", "1\n",
       true, false},
      {"another call of no name", startUp + "12744 Unknown syscall 435\n" + Write(2), "1\n", true,
       false},
      {"standard error written", startUp + Write(2) + "12744 write(2,0x32eb0,2) = 2\n", "1\n", true,
       false},
      {"a write after a failed one",
       startUp + "12744 write(1,0x32eb0,2) = -1 errno=28 (No space left on device)\n" +
           "12744 write(1,0x32eb0,2) = -1 errno=28 (No space left on device)\n",
       "", false, false},
  };
  for (const LogCase& c : cases) {
    std::vector<TracedCall> const calls = ParseStrace(c.log);
    EXPECT_EQ(static_cast<bool>(OneWriteALine(calls, c.output)), c.oneWriteALine) << c.name;
    EXPECT_EQ(static_cast<bool>(OnlyStartUpThenWrites(calls, rseq)), c.onlyStartUp) << c.name;
  }
}

// A log of many lines, as long as the emulated suite's, with each fault in its last write: the
// judges read to the end.
TEST(StraceJudges, FailOnAFaultInTheLastOfManyWrites) {
  constexpr int lines = 20000;
  std::string output;
  std::string log = startUp;
  for (int n = 1; n < lines; ++n) {
    std::string const line = std::to_string(n) + "\n";
    output += line;
    log += Write(static_cast<int>(line.size()));
  }
  std::string const last = std::to_string(lines) + "\n";
  auto const size = static_cast<int>(last.size());
  const LogCase cases[] = {
      {"right", log + Write(size), output + last, true, true},
      {"the last write short", log + "1 write(1,0x1,6) = 5\n", output + last, false, true},
      {"the last line in two writes", log + Write(size - 1) + Write(1), output + last, false, true},
      {"the last line with no write", log, output + last, false, true},
      {"a call before the last write", log + "12744 brk(NULL) = 0x55\n" + Write(size),
       output + last, true, false},
      {"a call after the last write", log + Write(size) + "12744 getpid() = 12744\n", output + last,
       true, false},
  };
  for (const LogCase& c : cases) {
    std::vector<TracedCall> const calls = ParseStrace(c.log);
    EXPECT_EQ(static_cast<bool>(OneWriteALine(calls, c.output)), c.oneWriteALine) << c.name;
    EXPECT_EQ(static_cast<bool>(OnlyStartUpThenWrites(calls, rseq)), c.onlyStartUp) << c.name;
  }
}

struct FailedCase {
  const char* name;
  std::string log;
  bool passes;
};

TEST(StraceJudges, FailOnAnyCallAfterTheFirstFailedWrite) {
  std::string const failed = "12744 write(1,0x32eb0,2) = -1 errno=28 (No space left on device)\n";
  const FailedCase cases[] = {
      {"one failed write, then nothing", startUp + failed, true},
      {"killed, as qemu logs its signal", startUp + failed + "--- SIGKILL {si_signo=9} ---\n",
       true},
      {"no write", startUp, false},
      {"no write that failed", startUp + Write(2), false},
      {"lines, then a failed write, then nothing", startUp + Write(2) + Write(2) + failed, true},
      {"a write after it, lines before", startUp + Write(2) + failed + failed, false},
      {"a write after it", startUp + failed + failed, false},
      {"another call after it", startUp + failed + "12744 brk(NULL) = 0x55\n", false},
  };
  for (const FailedCase& c : cases) {
    EXPECT_EQ(static_cast<bool>(OneFailedWriteThenNothing(ParseStrace(c.log))), c.passes) << c.name;
  }
}

TEST(StraceJudges, FailOnMemoryTakenAfterTheFirstLine) {
  const FailedCase cases[] = {
      {"memory taken at start-up alone", startUp + Write(2) + Write(2), true},
      {"no write", startUp, false},
      {"the break moved", startUp + Write(2) + "12744 brk(0x0000005500063000) = 0\n", false},
      {"a map", startUp + Write(2) + "12744 mmap(NULL,4096,3,34,-1,0) = 0x5502865000\n", false},
      {"a map moved", startUp + Write(2) + "12744 mremap(0x55028,4096,8192,1,0) = 0x55029\n",
       false},
      {"a map dropped", startUp + Write(2) + "12744 munmap(0x0000005502865000,4096) = 0\n", false},
  };
  for (const FailedCase& c : cases) {
    EXPECT_EQ(static_cast<bool>(NoMemoryCallAfterItsFirstLine(ParseStrace(c.log))), c.passes)
        << c.name;
  }
}

TEST(StraceJudges, ReadCallsAsQemuLogsThem) {
  std::vector<TracedCall> const calls = ParseStrace(
      startUp + Write(7) + "12744 write(1,0x32eb0,7) = -1 errno=512 (To be restarted)\n" +
      "12744 write(1,0x32eb0,");
  ASSERT_EQ(calls.size(), 10U);
  EXPECT_EQ(calls[0].name, "brk");
  EXPECT_EQ(calls[0].result, 0x5500021000LL);
  EXPECT_EQ(calls[4].name, "syscall 293");
  EXPECT_EQ(calls[7].error, 25);
  EXPECT_EQ(Argument(calls[7], 1), "TCGETS");
  EXPECT_EQ(calls[8].result, 7);
  EXPECT_EQ(Argument(calls[8], 2), "7");
  EXPECT_EQ(calls[9].result, -1);
  EXPECT_EQ(calls[9].error, 512);
}

// A child that stops itself; once it goes on, makes `writes` write calls to `fd`, with a getppid
// just before the write numbered `strayBefore` (none for 0), and another after the last; then ends.
pid_t StartCalls(int fd, long long writes, long long strayBefore) {
  pid_t const pid = fork();
  if (pid == 0) {
    syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
    for (long long n = 1; n <= writes; ++n) {
      if (n == strayBefore) syscall(SYS_getppid);
      syscall(SYS_write, fd, "x", 1);
    }
    syscall(SYS_getppid);
    _exit(0);
  }
  return pid;
}

struct TracedCase {
  const char* name;
  long long made;         // writes the child makes
  long long strayBefore;  // its other call before this write; 0: none
  long long asked;        // writes the tracer is asked to trace up to
  bool traced;            // the tracer sees them all
};

// The tracer counts every call from when it takes the child until its last write, the call just
// before the last write too, and nothing after; a child that ends first fails it.
TEST(SyscallTrace, SeesEveryCallUpToTheLastWrite) {
  constexpr long long writes = 1000;
  const TracedCase cases[] = {
      {"only writes", writes, 0, writes, true},
      {"a call before the first write", writes, 1, writes, true},
      {"a call in the middle", writes, writes / 2, writes, true},
      {"a call before the last write", writes, writes, writes, true},
      {"one write, a call before it", 1, 1, 1, true},
      {"a write too few", writes - 1, 0, writes, false},
  };
  int const null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  for (const TracedCase& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t const pid = StartCalls(null, c.made, c.strayBefore);
    ASSERT_GT(pid, 0);
    // Taken once stopped, so that none of its calls comes before.
    EXPECT_TRUE(suite::WaitUntil([&] { return suite::ProcState(pid) == 'T'; })) << "not stopped";
    std::map<std::string, long long> calls;
    testing::AssertionResult const traced = suite::TraceSystemCalls(pid, c.asked, calls);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(static_cast<bool>(traced), c.traced) << traced.message();
    if (!c.traced) continue;
    std::map<std::string, long long> expected{{"write to " + std::to_string(null), c.asked}};
    if (c.strayBefore != 0) expected["system call " + std::to_string(SYS_getppid)] = 1;
    EXPECT_EQ(calls, expected) << suite::Show(calls);
  }
  close(null);
}

}  // namespace

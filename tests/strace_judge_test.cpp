// The judges of qemu-user's call log: each fault they are there to catch, written as qemu logs
// it, makes them fail, and the program's own log passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qemu_strace.h"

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

}  // namespace

// A reader that lets the pipe fill: the program waits in its write, as long as it is left, and
// once the reader drains the pipe and reads on, every line from 1 is there, in order, none lost
// or torn. On every Linux lane, the emulated ones too: this is seen from the reading side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <string>

#include "child_process.h"
#include "expected_lines.h"
#include "proc_files.h"

namespace {

using namespace suite;

// Bytes waiting in the pipe; -1 if that cannot be asked.
long long Waiting(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

TEST(CounterProcess, WaitsOnAFullPipeAndLosesNothing) {
  Pipe out;
  long long const capacity = fcntl(out.read, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0) << "F_GETPIPE_SZ";
  Process counter({.args = {CounterPath()}, .streams = {.out = out.write}});
  out.CloseWrite();
  // Full: each page of the pipe holds whole writes, so it may fall short of its size by less
  // than a line a page.
  long long const full = capacity - capacity / 4096 * 12;
  ASSERT_TRUE(WaitWhileGrowing([&] { return Waiting(out.read); }, full))
      << Waiting(out.read) << " bytes of " << capacity << " in the pipe";
  // Left there, it waits in its write, neither spinning nor going on.
  EXPECT_TRUE(WaitUntil([&] { return ProcState(counter.Pid()) == 'S'; }))
      << "state " << ProcState(counter.Pid()) << " on a full pipe";
  long long const held = Waiting(out.read);
  int still = 0;
  EXPECT_TRUE(WaitUntil([&] {
    still = Waiting(out.read) == held && ProcState(counter.Pid()) == 'S' ? still + 1 : 0;
    return still >= 500;
  })) << "the pipe did not stay still";
  EXPECT_TRUE(counter.Running()) << "ended on a full pipe";
  // Drained, and read on well past what the pipe held.
  std::string const expected = Lines(1, 100000, lineEnd);
  ASSERT_GT(static_cast<long long>(expected.size()), 4 * capacity);
  EXPECT_TRUE(SameOutput(Read(out.read, expected.size()), expected));
  EXPECT_TRUE(counter.Kill());
}

}  // namespace

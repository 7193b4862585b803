// The program in a terminal, started as a shell starts a foreground job, and stopped, paused and
// ended with the keys.
#include "terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "child_process.h"
#include "emulation.h"
#include "expected_lines.h"
#include "foreground_job.h"
#include "proc_files.h"

namespace {

using namespace suite;

// The terminal turns each line feed into CR LF on its way to the screen.
constexpr std::string_view shownLineEnd = "\r\n";

std::size_t ShownLines(const std::string& shown) {
  return static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n'));
}

class TerminalTest : public ::testing::Test {
 protected:
  // Started, and its first lines already on the screen.
  void StartCounter(const char* directory = nullptr) {
    counter_.emplace(terminal_, Launch{.args = {CounterPath()}, .directory = directory});
    ASSERT_TRUE(counter_->Running());
    ASSERT_TRUE(
        terminal_.ReadUntil(shown_, [](const std::string& s) { return ShownLines(s) >= 100; }))
        << "shown: " << testing::PrintToString(shown_.substr(0, 100));
  }
  // Keeps the screen read until `lines` more lines have come.
  bool ShowsMoreLines(std::size_t lines) {
    std::size_t const target = ShownLines(shown_) + lines;
    return terminal_.ReadUntil(shown_,
                               [&](const std::string& s) { return ShownLines(s) >= target; });
  }
  // Keeps the screen read for a while.
  void KeepReading(std::chrono::milliseconds time) {
    terminal_.ReadUntil(shown_, [until = std::chrono::steady_clock::now() + time](auto&) {
      return std::chrono::steady_clock::now() >= until;
    });
  }

  Terminal terminal_;
  std::optional<ForegroundJob> counter_;
  std::string shown_;
};

TEST_F(TerminalTest, ShowsConsecutiveLinesFromOne) {
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  ASSERT_TRUE(ShowsMoreLines(20000));
  EXPECT_TRUE(IsCountFromOne(shown_, shownLineEnd, LastLine::MayBeCut));
}

struct KeyCase {
  const char* name;
  const char* keys;
  int signal;
};

void PrintTo(const KeyCase& key, std::ostream* out) { *out << key.name; }

class TerminalKeyTest : public TerminalTest, public ::testing::WithParamInterface<KeyCase> {};

// The terminal's interrupt keys end it by their signal's default action; no core file is left.
TEST_P(TerminalKeyTest, EndsItByItsSignal) {
  rlimit const noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  TempDir directory;
  ASSERT_NO_FATAL_FAILURE(StartCounter(directory.Path()));
  terminal_.Type(GetParam().keys);
  std::optional<int> status;
  // Keep reading, as a terminal does, so that its output never blocks it.
  terminal_.ReadUntil(
      shown_, [&](const std::string&) { return (status = counter_->WaitFor(0ms)).has_value(); });
  EXPECT_TRUE(EndedBy(status, GetParam().signal)) << Describe(status);
  EXPECT_EQ(directory.Entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(InterruptKeys, TerminalKeyTest,
                         ::testing::Values(KeyCase{"CtrlC", "\x03", SIGINT},
                                           KeyCase{"CtrlBackslash", "\x1c", SIGQUIT}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(TerminalTest, ClosingTheTerminalEndsItBySighup) {
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  terminal_.Close();
  std::optional<int> const status = counter_->WaitFor(deadline);
  EXPECT_TRUE(EndedBy(status, SIGHUP)) << Describe(status);
}

// What is typed goes to the terminal's input queue, which the program neither reads nor flushes:
// a line typed before it starts and one typed while it runs are still waiting there after
// thousands of turns, and the count runs on unbroken.
TEST_F(TerminalTest, TypedLineStaysUnreadAndChangesNothing) {
  int const input = open(terminal_.Path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(input, 0);
  std::string const typed = "hello\n";
  int waiting = 0;
  terminal_.Type(typed);
  ASSERT_TRUE(WaitUntil([&] {
    return ioctl(input, TIOCINQ, &waiting) == 0 && waiting == static_cast<int>(typed.size());
  })) << waiting
      << " bytes waiting before it starts";
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  terminal_.Type(typed);
  ASSERT_TRUE(ShowsMoreLines(20000));
  EXPECT_EQ(ioctl(input, TIOCINQ, &waiting), 0);
  EXPECT_EQ(waiting, static_cast<int>(2 * typed.size()));
  EXPECT_TRUE(EndedBy(counter_->EndWith(SIGKILL), SIGKILL));
  char line[64];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read(input, line, sizeof line), static_cast<ssize_t>(typed.size()));
  }
  close(input);
  // The terminal echoes each line among the numbers, in pieces when its output is full: the
  // letters anywhere, its line end once.
  std::string count;
  std::copy_if(shown_.begin(), shown_.end(), std::back_inserter(count),
               [](char c) { return std::string_view("helo").find(c) == std::string_view::npos; });
  EXPECT_EQ(shown_.size() - count.size(), 10U) << "the letters typed are not echoed once";
  for (int i = 0; i < 2; ++i) {
    std::size_t const at = LeavesCountAt(count, shownLineEnd);
    if (count.compare(at, 2, "\r\n") == 0) {
      count.erase(at, 2);
    }
  }
  EXPECT_TRUE(IsCountFromOne(count, shownLineEnd, LastLine::MayBeCut));
}

// Whether `bytes` is the size of `lines` consecutive lines of the count ("N\n"), the first of
// them no later than line `last`.
bool IsSizeOfLines(long long lines, long long bytes, long long last) {
  auto const size = [](long long n) {
    return static_cast<long long>(std::to_string(n).size()) + 1;
  };
  long long sum = 0;
  for (long long n = 1; n <= lines; ++n) {
    sum += size(n);
  }
  for (long long first = 1; sum < bytes && first < last; ++first) {
    sum += size(first + lines) - size(first);
  }
  return sum == bytes;
}

// Ctrl+S stops the terminal's output: the program's next write blocks, and it makes no other.
// Ctrl+Q lets it go on, with no line lost or repeated; between two such pauses it made one write
// a line, as to a file.
TEST_F(TerminalTest, CtrlSPausesItsOutputAndCtrlQResumesIt) {
  SKIP_UNDER_EMULATION("/proc/PID/syscall and /proc/PID/io give the emulator's system calls");
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  std::string const inWrite = std::to_string(SYS_write) + " 0x1";
  auto const blockedInWrite = [&] { return BlockedIn(counter_->Pid()) == inWrite; };
  struct Sample {
    long long writes;
    long long bytes;
  };
  auto const pause = [&](Sample& sample) {
    terminal_.Type("\x13");
    ASSERT_TRUE(terminal_.ReadUntil(shown_, [&](const std::string&) { return blockedInWrite(); }))
        << "its writes do not block; in " << BlockedIn(counter_->Pid()).value_or("?");
    std::optional<long long> const writes = ProcIo(counter_->Pid(), "syscw");
    std::optional<long long> const bytes = ProcIo(counter_->Pid(), "wchar");
    ASSERT_TRUE(writes && bytes) << "/proc/" << counter_->Pid() << "/io is unreadable";
    // A while later, with the screen read all along, it is still in that one write.
    KeepReading(300ms);
    EXPECT_TRUE(blockedInWrite());
    EXPECT_EQ(ProcIo(counter_->Pid(), "syscw"), writes) << "wrote while the terminal was stopped";
    EXPECT_EQ(ProcIo(counter_->Pid(), "wchar"), bytes);
    sample = {*writes, *bytes};
  };
  Sample first{};
  ASSERT_NO_FATAL_FAILURE(pause(first));
  std::size_t const pausedAt = shown_.size();
  terminal_.Type("\x11");
  ASSERT_TRUE(ShowsMoreLines(20000)) << "did not resume";
  // Linux's terminal can drop the CR LF of a line whose write the stop cuts in two (it checks
  // for room, then the stop empties it): that is the terminal's, so it is put back, but only
  // there, before the pause.
  std::size_t const at = LeavesCountAt(shown_, shownLineEnd);
  if (at < shown_.size() && at <= pausedAt &&
      CountFromOne(at + 2, shownLineEnd).compare(at, 2, "\r\n") == 0) {
    shown_.insert(at, "\r\n");
  }
  EXPECT_TRUE(IsCountFromOne(shown_, shownLineEnd, LastLine::MayBeCut));

  // Counted between the pauses, as a sanitizer run time writes on its own at start. Each line
  // has two bytes or more, so the first of them came no later than half the bytes before.
  Sample second{};
  ASSERT_NO_FATAL_FAILURE(pause(second));
  long long const writes = second.writes - first.writes;
  long long const bytes = second.bytes - first.bytes;
  EXPECT_GE(writes, 20000);
  EXPECT_TRUE(IsSizeOfLines(writes, bytes, first.bytes / 2))
      << writes << " writes of " << bytes << " bytes are not one line each";
}

// Ctrl+Z stops it, the terminal's foreground job, and it makes no write while stopped; the
// SIGCONT that `fg` sends lets it go on, with no line lost or repeated.
TEST_F(TerminalTest, CtrlZStopsItAndFgResumesIt) {
  // As `stty noflsh` sets it: the terminal keeps what was written before the key, so the screen
  // shows every line the program wrote.
  int const settings = open(terminal_.Path(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(settings, 0);
  termios modes{};
  EXPECT_EQ(tcgetattr(settings, &modes), 0);
  modes.c_lflag |= NOFLSH;
  EXPECT_EQ(tcsetattr(settings, TCSANOW, &modes), 0);
  close(settings);
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  pid_t const pid = counter_->Pid();
  terminal_.Type("\x1a");
  ASSERT_TRUE(
      terminal_.ReadUntil(shown_, [&](const std::string&) { return ProcState(pid) == 'T'; }))
      << "not stopped: state " << ProcState(pid);
  std::optional<long long> const writes = ProcIo(pid, "syscw");
  ASSERT_TRUE(writes) << "/proc/" << pid << "/io is unreadable";
  KeepReading(300ms);
  EXPECT_EQ(ProcState(pid), 'T');
  if (!Emulated()) {
    EXPECT_EQ(ProcIo(pid, "syscw"), writes) << "wrote while stopped";
  }
  ASSERT_TRUE(counter_->Signal(SIGCONT));
  ASSERT_TRUE(ShowsMoreLines(20000)) << "did not resume";
  // The terminal echoes the key among the numbers.
  std::size_t const echo = shown_.find("^Z");
  ASSERT_NE(echo, std::string::npos) << "Ctrl+Z is not echoed";
  shown_.erase(echo, 2);
  EXPECT_TRUE(IsCountFromOne(shown_, shownLineEnd, LastLine::MayBeCut));
  SKIP_UNDER_EMULATION("that it wrote nothing while stopped: /proc/PID/io counts the emulator's");
}

}  // namespace

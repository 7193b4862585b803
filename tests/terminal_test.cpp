// The program in a terminal, started as a shell starts a foreground job and ended with the keys.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "expected_lines.h"
#include "posix_support.h"
#include "program_under_test.h"

namespace {

using namespace posix;

// The terminal turns each line feed into CR LF on its way to the screen.
constexpr std::string_view shownLineEnd = "\r\n";

std::size_t ShownLines(const std::string& shown) {
  return static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n'));
}

class TerminalTest : public ::testing::Test {
 protected:
  // Started, and its first lines already on the screen.
  void StartCounter() {
    counter_.emplace(Launch{.args = {CounterPath()}, .terminal = terminal_.Path()});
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

  Terminal terminal_;
  std::optional<Process> counter_;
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

// The terminal's interrupt keys end it by their signal's default action; no core file is left.
TEST_F(TerminalTest, InterruptKeysEndItByTheirSignal) {
  rlimit const noCore{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  for (const KeyCase& c :
       {KeyCase{"Ctrl+C", "\x03", SIGINT}, KeyCase{"Ctrl+\\", "\x1c", SIGQUIT}}) {
    SCOPED_TRACE(c.name);
    Terminal terminal;
    TempDir directory;
    Process counter(
        {.args = {CounterPath()}, .terminal = terminal.Path(), .directory = directory.Path()});
    std::string shown;
    ASSERT_TRUE(
        terminal.ReadUntil(shown, [](const std::string& s) { return ShownLines(s) >= 100; }));
    terminal.Type(c.keys);
    std::optional<int> status;
    // Keep reading, as a terminal does, so that its output never blocks it.
    terminal.ReadUntil(
        shown, [&](const std::string&) { return (status = counter.WaitFor(0ms)).has_value(); });
    EXPECT_TRUE(EndedBy(status, c.signal)) << Describe(status);
    EXPECT_EQ(directory.Entries(), std::vector<std::string>{});
  }
}

TEST_F(TerminalTest, ClosingTheTerminalEndsItBySighup) {
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  terminal_.Close();
  std::optional<int> const status = counter_->WaitFor(deadline);
  EXPECT_TRUE(EndedBy(status, SIGHUP)) << Describe(status);
}

// What is typed goes to the terminal's input queue, which the program never reads: the line is
// still waiting there after thousands of turns, and the count runs on unbroken.
TEST_F(TerminalTest, TypedLineStaysUnreadAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  int const input = open(terminal_.Path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(input, 0);
  std::string const typed = "hello\n";
  terminal_.Type(typed);
  ASSERT_TRUE(ShowsMoreLines(20000));
  int waiting = 0;
  EXPECT_EQ(ioctl(input, TIOCINQ, &waiting), 0);
  EXPECT_EQ(waiting, static_cast<int>(typed.size()));
  EXPECT_TRUE(EndedBy(counter_->EndWith(SIGKILL), SIGKILL));
  char line[64];
  EXPECT_EQ(read(input, line, sizeof line), static_cast<ssize_t>(typed.size()));
  close(input);
  // The terminal echoes the line among the numbers, in pieces when its output is full: the
  // letters anywhere, its line end once.
  std::string count;
  std::copy_if(shown_.begin(), shown_.end(), std::back_inserter(count),
               [](char c) { return std::string_view("helo").find(c) == std::string_view::npos; });
  EXPECT_EQ(shown_.size() - count.size(), 5U) << "the letters typed are not echoed once";
  std::size_t const at = LeavesCountAt(count, shownLineEnd);
  if (count.compare(at, 2, "\r\n") == 0) {
    count.erase(at, 2);
  }
  EXPECT_TRUE(IsCountFromOne(count, shownLineEnd, LastLine::MayBeCut));
}

// Ctrl+S stops the terminal's output: the program's next write blocks, and it makes no other.
// Ctrl+Q lets it go on, with no line lost or repeated.
TEST_F(TerminalTest, CtrlSPausesItsOutputAndCtrlQResumesIt) {
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  terminal_.Type("\x13");
  std::string const inWrite = std::to_string(SYS_write) + " 0x1";
  auto const blockedInWrite = [&] { return BlockedIn(counter_->Pid()) == inWrite; };
  ASSERT_TRUE(terminal_.ReadUntil(shown_, [&](const std::string&) { return blockedInWrite(); }))
      << "its writes do not block; in " << BlockedIn(counter_->Pid()).value_or("?");
  std::optional<long long> const writes = ProcIo(counter_->Pid(), "syscw");
  ASSERT_TRUE(writes) << "/proc/" << counter_->Pid() << "/io is unreadable";
  // A while later, with the screen read all along, it is still in that one write.
  terminal_.ReadUntil(shown_, [until = std::chrono::steady_clock::now() + 300ms](auto&) {
    return std::chrono::steady_clock::now() >= until;
  });
  EXPECT_TRUE(blockedInWrite());
  EXPECT_EQ(ProcIo(counter_->Pid(), "syscw"), writes) << "wrote while the terminal was stopped";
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
}

}  // namespace

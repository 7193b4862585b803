// The soak run's reader: soak_check LINES [START [PID]]
// Checks lines START + 1 to LINES of a run from standard input: line n is the decimal of n in a
// 32-bit signed counter that wraps, so each is the one before plus one. START is 0 but for testing
// this checker far along a run, on a writer that starts there. It reports where the count wraps
// and where its lines change width, and fails at the first line that is wrong, missing, or
// arrives in pieces. Given the writer's PID, it also holds the kernel's count of its write calls
// to exactly one a line, every five seconds and at the end, over every line read so far; and before
// every read it looks at the writer, which fails the run if it is ever found asleep while the pipe
// has room: then it waits on something other than its output.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "proc_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Larger than any pipe can be (1 MiB unless raised by the administrator), so that a read of a pipe
// takes all that is waiting, and so ends where a write ended.
constexpr std::size_t kReadSize = std::size_t{4} << 20;
constexpr std::size_t kShown = 40;  // of a wrong line, as much is printed
// How long the writer may go without a write call before it waits on the full pipe.
constexpr auto kPatience = std::chrono::seconds(60);

struct Wrap {
  std::uint64_t line = 0;  // the line that shows the value after the wrap; 0 while not seen
  std::int32_t before = 0;
};

// Where the lines change width, in characters; a whole run has 20 such places.
struct Width {
  std::uint64_t line = 0;  // the first line of the new width
  std::size_t from = 0;
  std::size_t to = 0;
};
constexpr std::size_t kWidths = 64;

// What the reading and the judging share: the input, the line expected and the one coming, the
// count so far, and the writer's count of write calls when it was last held.
struct Soak {
  std::uint64_t total = 0;  // the last line to check
  pid_t writer = 0;         // 0 when not given
  long pipeSize = 0;        // of standard input, where that is a pipe
  bool pipe = false;        // a pipe smaller than a read: every read ends where a write ended
  std::vector<char> buffer = std::vector<char>(kReadSize);  // one read's bytes

  std::uint64_t start = 0;  // lines of the run before the first read
  std::int32_t expected = 0;
  char want[16] = {};  // the expected line's text
  std::size_t wantLength = 0;
  char got[kShown] = {};
  std::size_t gotLength = 0;  // bytes of the current line so far
  bool matches = true;

  std::uint64_t line = 0;  // the last line checked; those after LINES are checked too
  std::int32_t last = 0;   // the value of line LINES
  Wrap toNegative{0, INT32_MAX};
  Wrap toZero{0, -1};
  Width widths[kWidths] = {};
  std::size_t widthCount = 0;
  long long writes = -1;
  std::uint64_t writesAt = 0;  // lines read when the count was taken

  // The looks at the writer, from its first line on: how many, and the most bytes read between
  // two of them (or after the last).
  std::uint64_t looks = 0;
  std::size_t sinceLook = 0;
  std::size_t mostBetweenLooks = 0;
};

std::int32_t Next(std::int32_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1U);
}

// What the counter shows on line n.
std::int32_t OnLine(std::uint64_t n) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

void Progress(Soak const& soak, double seconds) {
  auto const done = static_cast<double>(soak.line - soak.start);
  auto const all = static_cast<double>(soak.total - soak.start);
  double const rate = seconds > 0 ? done / seconds : 0;
  auto const left = rate > 0 ? static_cast<std::uint64_t>((all - done) / rate) : std::uint64_t{0};
  std::fprintf(stderr,
               "soak: line %" PRIu64 " of %" PRIu64 " (%.1f%%), %.0f lines/s, %" PRIu64
               "h%02" PRIu64 "m%02" PRIu64 "s left\n",
               soak.line, soak.total, 100.0 * done / all, rate, left / 3600, left / 60 % 60,
               left % 60);
}

[[noreturn]] void Fail(std::uint64_t line, const char* what) {
  std::printf("FAIL line %" PRIu64 ": %s\n", line, what);
  std::exit(EXIT_FAILURE);
}

// The expected line's text, from its value.
void Expect(Soak& soak) {
  soak.wantLength = static_cast<std::size_t>(
      std::to_chars(soak.want, soak.want + sizeof soak.want, soak.expected).ptr - soak.want);
}

// From the command line and standard input; nullopt on a wrong command line.
std::optional<Soak> Start(int argc, char* argv[]) {
  if (argc < 2 || argc > 4) {
    return std::nullopt;
  }
  auto const number = [](const char* text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    char const* const end = text + std::char_traits<char>::length(text);
    auto const [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end ? std::optional(value) : std::nullopt;
  };
  Soak soak;
  std::optional<std::uint64_t> const total = number(argv[1]);
  std::optional<std::uint64_t> const start = argc >= 3 ? number(argv[2]) : std::uint64_t{0};
  std::optional<std::uint64_t> const writer = argc == 4 ? number(argv[3]) : std::uint64_t{0};
  if (!total || !start || !writer || *start >= *total) {
    return std::nullopt;
  }
  soak.total = *total;
  soak.start = *start;
  soak.line = *start;
  soak.writer = static_cast<pid_t>(*writer);
  // Each line is one write, so on a pipe every read must end at a line's end; elsewhere (a file)
  // reads end where they like, and nothing can be told.
  struct stat in {};
  soak.pipeSize =
      fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode) ? fcntl(STDIN_FILENO, F_GETPIPE_SZ) : 0;
  soak.pipe = soak.pipeSize > 0 && static_cast<std::size_t>(soak.pipeSize) < kReadSize;
  soak.expected = OnLine(soak.start + 1);
  Expect(soak);
  return soak;
}

// The line just ended is not the one expected.
[[noreturn]] void FailWrongLine(Soak const& soak) {
  std::printf("FAIL line %" PRIu64 ": expected %.*s, got \"", soak.line,
              static_cast<int>(soak.wantLength), soak.want);
  for (std::size_t k = 0; k < soak.gotLength && k < kShown; ++k) {
    auto const byte = static_cast<unsigned char>(soak.got[k]);
    std::printf(byte >= ' ' && byte < 0x7f ? "%c" : "\\x%02x", byte);
  }
  std::printf("\"%s\n", soak.gotLength > kShown ? "..." : "");
  std::exit(EXIT_FAILURE);
}

// Judges the first n bytes of the buffer, each line as it ends.
void Take(Soak& soak, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char const c = soak.buffer[i];
    if (c != '\n') {
      soak.matches =
          soak.matches && soak.gotLength < soak.wantLength && soak.want[soak.gotLength] == c;
      if (soak.gotLength < kShown) {
        soak.got[soak.gotLength] = c;
      }
      ++soak.gotLength;
      continue;
    }
    ++soak.line;
    if (!soak.matches || soak.gotLength != soak.wantLength) {
      FailWrongLine(soak);
    }
    if (soak.expected == INT32_MIN) {
      soak.toNegative.line = soak.line;
    } else if (soak.expected == 0) {
      soak.toZero.line = soak.line;
    }
    if (soak.line == soak.total) {
      soak.last = soak.expected;
    }
    std::size_t const width = soak.wantLength;
    soak.expected = Next(soak.expected);
    Expect(soak);
    if (soak.wantLength != width && soak.line < soak.total && soak.widthCount < kWidths) {
      soak.widths[soak.widthCount++] = {soak.line + 1, width, soak.wantLength};
    }
    soak.gotLength = 0;
    soak.matches = true;
  }
}

int Waiting() {
  int waiting = 0;
  if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0) {
    std::perror("soak_check: FIONREAD");
    std::exit(EXIT_FAILURE);
  }
  return waiting;
}

// Nothing waits between turns: the writer may sleep only in a write to the full pipe. Asleep
// while the pipe is less than half full (the kernel fills a page before it takes the next), it
// waits on something else. Judged by its own state, so a busy machine that keeps it from running
// (and this reader from looking) makes no failure, only fewer looks.
void Look(Soak& soak) {
  if (soak.writer == 0 || !soak.pipe || soak.line == soak.start) {
    return;  // before its first line it is still starting
  }
  ++soak.looks;
  soak.mostBetweenLooks = std::max(soak.mostBetweenLooks, soak.sinceLook);
  soak.sinceLook = 0;
  if (suite::ProcState(soak.writer) != 'S') {
    return;
  }
  int const waiting = Waiting();
  if (waiting >= soak.pipeSize / 2 || suite::ProcState(soak.writer) != 'S') {
    return;
  }
  // What it wrote before it slept, so that the failure names the line it has not written.
  for (auto left = static_cast<std::size_t>(waiting); left > 0;) {
    ssize_t const n = read(STDIN_FILENO, soak.buffer.data(), left);
    if (n <= 0) {
      break;
    }
    Take(soak, static_cast<std::size_t>(n));
    left -= static_cast<std::size_t>(n);
  }
  std::string const where =
      suite::ReadFile("/proc/" + std::to_string(soak.writer) + "/wchan").value_or("");
  std::printf("FAIL line %" PRIu64
              ": the writer sleeps (in %s) with room in the pipe: something waits between lines\n",
              soak.line + 1, where.empty() ? "?" : where.c_str());
  std::exit(EXIT_FAILURE);
}

// At most `most` bytes into the buffer; 0 at the end of the input. While nothing comes, the
// writer is looked at every millisecond.
std::size_t ReadSome(Soak& soak, std::size_t most) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  do {
    Look(soak);
  } while (soak.writer != 0 && soak.pipe && poll(&in, 1, 1) == 0);
  for (;;) {
    ssize_t const n = read(STDIN_FILENO, soak.buffer.data(), most);
    if (n >= 0) {
      soak.sinceLook += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      std::perror("soak_check: read");
      std::exit(EXIT_FAILURE);
    }
  }
}

// With the writer asleep on the full pipe, `calls` its count: reads all that waits there, which
// must end at a line's end, and holds the count to the lines read.
void TakeWhatWaits(Soak& soak, int waiting, long long calls) {
  for (auto left = static_cast<std::size_t>(waiting); left > 0;) {
    std::size_t const n = ReadSome(soak, std::min(left, soak.buffer.size()));
    if (n == 0) {
      Fail(soak.line + 1, "output ended while the pipe was full");
    }
    Take(soak, n);
    left -= n;
  }
  if (soak.gotLength != 0) {
    Fail(soak.line + 1,
         "the writer waits with this line half written: lines are not written whole");
  }
  std::uint64_t const read = soak.line - soak.start;
  if (static_cast<std::uint64_t>(calls) != read) {
    std::printf("FAIL line %" PRIu64 ": the writer has made %lld write calls for %" PRIu64
                " lines, not one a line\n",
                soak.line, calls, read);
    std::exit(EXIT_FAILURE);
  }
  soak.writes = calls;
  soak.writesAt = read;
}

// The exact count: reading stops until the writer waits on the full pipe, asleep, its count
// holding still. A call waiting for room has written nothing and is counted only when it
// returns, so every byte in the pipe is from the calls counted, which must be one a line and
// end at a line's end. (A writer stopped by a signal while it waits has the call counted, and
// counted again when it is restarted.) False if the writer has ended.
bool Hold(Soak& soak) {
  if (soak.writer == 0 || !soak.pipe) {
    return true;
  }
  long long seen = -1;
  auto deadline = Clock::now() + kPatience;
  for (;;) {
    Look(soak);
    char const before = suite::ProcState(soak.writer);
    if (before == '?' || before == 'Z' || before == 'X') {
      return false;
    }
    std::optional<long long> const calls = suite::ProcIo(soak.writer, "syscw");
    if (!calls) {
      if (suite::ProcState(soak.writer) == before) {
        Fail(soak.line, "cannot read the writer's count of write calls");
      }
      continue;
    }
    int const waiting = Waiting();
    // Half full at least: a writer asleep with room in the pipe waits on something else.
    if (before == 'S' && waiting >= soak.pipeSize / 2 &&
        suite::ProcIo(soak.writer, "syscw") == calls && suite::ProcState(soak.writer) == 'S') {
      TakeWhatWaits(soak, waiting, *calls);
      return true;
    }
    if (*calls != seen) {
      seen = *calls;
      deadline = Clock::now() + kPatience;
    } else if (Clock::now() > deadline) {
      Fail(soak.line + 1, "the writer neither writes nor waits on the full pipe");
    }
    usleep(1000);
  }
}

void Report(Soak const& soak, double seconds) {
  std::printf("lines: %" PRIu64 " to %" PRIu64 " checked, from %" PRId32
              ", each the one before plus one; the last is %" PRId32 ", as expected\n",
              soak.start + 1, soak.total, OnLine(soak.start + 1), soak.last);
  for (Wrap const& wrap : {soak.toNegative, soak.toZero}) {
    std::int32_t const after = Next(wrap.before);
    if (wrap.line != 0) {
      std::printf("wrap: %" PRId32 " -> %" PRId32 " at lines %" PRIu64 " -> %" PRIu64 "\n",
                  wrap.before, after, wrap.line - 1, wrap.line);
    } else {
      std::printf("wrap: %" PRId32 " -> %" PRId32 " not reached\n", wrap.before, after);
    }
  }
  for (std::size_t k = 0; k < soak.widthCount; ++k) {
    Width const& width = soak.widths[k];
    std::printf("width: %zu -> %zu at lines %" PRIu64 " -> %" PRIu64 " (%" PRId32 " -> %" PRId32
                ")\n",
                width.from, width.to, width.line - 1, width.line, OnLine(width.line - 1),
                OnLine(width.line));
  }
  std::printf("time: %.0f s, %.0f lines/s on average\n", seconds,
              static_cast<double>(soak.line - soak.start) / seconds);
  std::printf("%s\n", soak.pipe ? "no read of the pipe ended inside a line"
                                : "input is no pipe: where writes end is not checked");
  if (soak.looks > 0) {
    std::printf("writer: looked at %" PRIu64
                " times, at most %zu bytes read apart (the pipe holds"
                " %ld), never asleep but on the full pipe\n",
                soak.looks, std::max(soak.mostBetweenLooks, soak.sinceLook), soak.pipeSize);
  }
  if (soak.writes >= 0) {
    std::printf("write calls: %lld for the %" PRIu64
                " lines read when the pipe last filled, exactly one a line\n",
                soak.writes, soak.writesAt);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  std::optional<Soak> started = Start(argc, argv);
  if (!started) {
    std::fprintf(stderr, "usage: soak_check LINES [START [PID]], START below LINES\n");
    return 2;
  }
  Soak& soak = *started;
  auto const begin = Clock::now();
  auto nextReport = begin + std::chrono::seconds(5);
  for (;;) {
    std::size_t const n = ReadSome(soak, soak.buffer.size());
    if (n == 0) {
      Fail(soak.line + 1, soak.line >= soak.total
                              ? "output ended right after the last line: the program stopped"
                              : "output ended here: the program stopped writing");
    }
    Take(soak, n);
    if (soak.pipe && soak.buffer[n - 1] != '\n') {
      Fail(soak.line + 1, "a read of the pipe ended inside this line: lines are not written whole");
    }
    if (soak.line >= soak.total) {
      // What follows the last line must at least have begun; a writer held shows that.
      if (soak.writer != 0 && soak.pipe ? Hold(soak)
                                        : soak.line > soak.total || soak.gotLength > 0) {
        break;
      }
      continue;
    }
    if (auto const now = Clock::now(); now >= nextReport) {
      Progress(soak, Seconds(now - begin));
      Hold(soak);
      nextReport = Clock::now() + std::chrono::seconds(5);
    }
    // A reader that is always waiting is woken by every line; one that naps while the pipe is
    // far from full takes a thousand lines a read, and the writer runs half as fast again.
    if (soak.pipe && static_cast<long>(n) < soak.pipeSize / 4) {
      usleep(1000);
    }
  }
  Report(soak, Seconds(Clock::now() - begin));
  return EXIT_SUCCESS;
}

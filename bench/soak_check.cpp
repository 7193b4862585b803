// The soak run's reader: soak_check LINES [START [PID]]
// Reads LINES lines from standard input and checks that each is exactly the decimal of the one
// before plus one, in a 32-bit signed counter that wraps; the first is START + 1 (START is 0 but
// for testing this checker on a program that starts near the wrap). It reports where the count
// wraps, and fails at the first line that is wrong, missing, or arrives in pieces. Given the
// writer's PID, it also holds the kernel's count of its write calls to exactly one a line, every
// five seconds and at the end, over every line read so far.
#include <fcntl.h>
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

std::int32_t Next(std::int32_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1U);
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

void Progress(std::uint64_t lines, std::uint64_t total, double seconds) {
  double const rate = seconds > 0 ? static_cast<double>(lines) / seconds : 0;
  auto const left = rate > 0 ? static_cast<std::uint64_t>(static_cast<double>(total - lines) / rate)
                             : std::uint64_t{0};
  std::fprintf(stderr,
               "soak: %" PRIu64 " of %" PRIu64 " lines (%.1f%%), %.0f lines/s, %" PRIu64
               "h%02" PRIu64 "m%02" PRIu64 "s left\n",
               lines, total, 100.0 * static_cast<double>(lines) / static_cast<double>(total), rate,
               left / 3600, left / 60 % 60, left % 60);
}

[[noreturn]] void Fail(std::uint64_t line, const char* what) {
  std::printf("FAIL line %" PRIu64 ": %s\n", line, what);
  std::exit(EXIT_FAILURE);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: soak_check LINES [START [PID]]\n");
    return 2;
  }
  std::uint64_t const total = std::strtoull(argv[1], nullptr, 10);
  std::int32_t const first =
      Next(static_cast<std::int32_t>(argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 0));
  auto expected = first;
  auto const writer = static_cast<pid_t>(argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0);

  // Each line is one write, so on a pipe every read must end at a line's end; elsewhere (a file)
  // reads end where they like, and nothing can be told.
  struct stat in {};
  long const pipeSize =
      fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode) ? fcntl(STDIN_FILENO, F_GETPIPE_SZ) : 0;
  bool const pipe = pipeSize > 0 && static_cast<std::size_t>(pipeSize) < kReadSize;

  static char buffer[kReadSize];
  char want[16];  // the expected line's text
  std::size_t wantLength = 0;
  char got[kShown];
  std::size_t gotLength = 0;  // bytes of the current line so far
  bool matches = true;
  auto const expect = [&] {
    wantLength =
        static_cast<std::size_t>(std::to_chars(want, want + sizeof want, expected).ptr - want);
  };
  expect();

  std::uint64_t line = 0;  // lines checked; those after the last counted are checked too
  std::int32_t last = 0;   // the value of the last line counted
  Wrap toNegative{0, INT32_MAX};
  Wrap toZero{0, -1};
  auto const take = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char const c = buffer[i];
      if (c != '\n') {
        matches = matches && gotLength < wantLength && want[gotLength] == c;
        if (gotLength < kShown) {
          got[gotLength] = c;
        }
        ++gotLength;
        continue;
      }
      ++line;
      if (!matches || gotLength != wantLength) {
        std::printf("FAIL line %" PRIu64 ": expected %.*s, got \"", line,
                    static_cast<int>(wantLength), want);
        for (std::size_t k = 0; k < gotLength && k < kShown; ++k) {
          auto const byte = static_cast<unsigned char>(got[k]);
          std::printf(byte >= ' ' && byte < 0x7f ? "%c" : "\\x%02x", byte);
        }
        std::printf("\"%s\n", gotLength > kShown ? "..." : "");
        std::exit(EXIT_FAILURE);
      }
      if (expected == INT32_MIN) {
        toNegative.line = line;
      } else if (expected == 0) {
        toZero.line = line;
      }
      if (line == total) {
        last = expected;
      }
      expected = Next(expected);
      expect();
      gotLength = 0;
      matches = true;
    }
  };
  auto const readSome = [&](std::size_t most) {
    for (;;) {
      ssize_t const n = read(STDIN_FILENO, buffer, most);
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        std::perror("soak_check: read");
        std::exit(EXIT_FAILURE);
      }
    }
  };

  // The exact count: reading stops until the writer waits on the full pipe, asleep, its count
  // holding still. A call waiting for room has written nothing and is counted only when it
  // returns, so every byte in the pipe is from the calls counted, which must be one a line and
  // end at a line's end. (A writer stopped by a signal while it waits has the call counted, and
  // counted again when it is restarted.) False if the writer has ended.
  long long writes = -1;
  std::uint64_t writesAt = 0;  // lines read when the count was taken
  auto const hold = [&] {
    if (writer == 0 || !pipe) {
      return true;
    }
    long long seen = -1;
    auto deadline = Clock::now() + kPatience;
    for (;;) {
      char const before = suite::ProcState(writer);
      if (before == '?' || before == 'Z' || before == 'X') {
        return false;
      }
      std::optional<long long> const calls = suite::ProcIo(writer, "syscw");
      if (!calls) {
        if (suite::ProcState(writer) == before) {
          Fail(line, "cannot read the writer's count of write calls");
        }
        continue;
      }
      int waiting = 0;
      if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0) {
        std::perror("soak_check: FIONREAD");
        std::exit(EXIT_FAILURE);
      }
      // Half full at least: a writer asleep with room in the pipe waits on something else.
      if (before == 'S' && waiting >= pipeSize / 2 && suite::ProcIo(writer, "syscw") == calls &&
          suite::ProcState(writer) == 'S') {
        for (auto left = static_cast<std::size_t>(waiting); left > 0;) {
          std::size_t const n = readSome(std::min(left, sizeof buffer));
          if (n == 0) {
            Fail(line + 1, "output ended while the pipe was full");
          }
          take(n);
          left -= n;
        }
        if (gotLength != 0) {
          Fail(line + 1,
               "the writer waits with this line half written: lines are not written whole");
        }
        if (static_cast<std::uint64_t>(*calls) != line) {
          std::printf("FAIL line %" PRIu64 ": the writer has made %lld write calls for %" PRIu64
                      " lines, not one a line\n",
                      line, *calls, line);
          std::exit(EXIT_FAILURE);
        }
        writes = *calls;
        writesAt = line;
        return true;
      }
      if (*calls != seen) {
        seen = *calls;
        deadline = Clock::now() + kPatience;
      } else if (Clock::now() > deadline) {
        Fail(line + 1, "the writer neither writes nor waits on the full pipe");
      }
      usleep(1000);
    }
  };

  auto const begin = Clock::now();
  auto nextReport = begin + std::chrono::seconds(5);
  for (;;) {
    std::size_t const n = readSome(sizeof buffer);
    if (n == 0) {
      Fail(line + 1, line >= total ? "output ended right after the last line: the program stopped"
                                   : "output ended here: the program stopped writing");
    }
    take(n);
    if (pipe && buffer[n - 1] != '\n') {
      Fail(line + 1, "a read of the pipe ended inside this line: lines are not written whole");
    }
    if (line >= total) {
      // What follows the last line must at least have begun; a writer held shows that.
      if (writer != 0 && pipe ? hold() : line > total || gotLength > 0) {
        break;
      }
      continue;
    }
    if (auto const now = Clock::now(); now >= nextReport) {
      Progress(line, total, Seconds(now - begin));
      hold();
      nextReport = Clock::now() + std::chrono::seconds(5);
    }
    // A reader that is always waiting is woken by every line; one that naps while the pipe is
    // far from full takes a thousand lines a read, and the writer runs half as fast again.
    if (pipe && static_cast<long>(n) < pipeSize / 4) {
      usleep(1000);
    }
  }

  double const seconds = Seconds(Clock::now() - begin);
  std::printf("lines: %" PRIu64 " checked from %" PRId32
              ", each the one before plus one; the last is %" PRId32 ", as expected\n",
              total, first, last);
  for (Wrap const& wrap : {toNegative, toZero}) {
    std::int32_t const after = Next(wrap.before);
    if (wrap.line != 0) {
      std::printf("wrap: %" PRId32 " -> %" PRId32 " at lines %" PRIu64 " -> %" PRIu64 "\n",
                  wrap.before, after, wrap.line - 1, wrap.line);
    } else {
      std::printf("wrap: %" PRId32 " -> %" PRId32 " not reached\n", wrap.before, after);
    }
  }
  std::printf("time: %.0f s, %.0f lines/s on average\n", seconds,
              static_cast<double>(line) / seconds);
  std::printf("%s\n", pipe ? "no read of the pipe ended inside a line"
                           : "input is no pipe: where writes end is not checked");
  if (writes >= 0) {
    std::printf("write calls: %lld for the %" PRIu64
                " lines read when the pipe last filled, exactly one a line\n",
                writes, writesAt);
  }
  return EXIT_SUCCESS;
}

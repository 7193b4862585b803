// What the soak run's own test reads in place of counter: it counts in the same way, one write
// call a line, but with one fault, from any line of a run. soak_fixture START [FAULT LINE]
//   START  the lines before its first: line n shows n in the wrapping 32-bit counter
//   FAULT  at line LINE: none, skip (the next value instead), repeat (the line again), split (the
//          line in two write calls), stderr (a byte on standard error after the line), pause
//          (asleep for 100 ms before the line), stop (ends after the line)
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

std::int32_t Next(std::int32_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1U);
}

// A reader that has gone ends it, as it ends counter.
void Write(int fd, const char* data, std::size_t size) {
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string_view const fault = argc == 4 ? argv[2] : "none";
  if ((argc != 2 && argc != 4) ||
      (fault != "none" && fault != "skip" && fault != "repeat" && fault != "split" &&
       fault != "stderr" && fault != "pause" && fault != "stop")) {
    (void)std::fprintf(
        stderr, "usage: soak_fixture START [none|skip|repeat|split|stderr|pause|stop LINE]\n");
    return 2;
  }
  std::uint64_t const start = std::strtoull(argv[1], nullptr, 10);
  auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(start));
  std::uint64_t const at = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0;
  char text[16];
  for (std::uint64_t line = start + 1;; ++line) {
    value = Next(value);
    bool const here = line == at;
    if (here && fault == "skip") {
      value = Next(value);
    }
    if (here && fault == "pause") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto length = static_cast<std::size_t>(std::to_chars(text, text + 15, value).ptr - text);
    text[length++] = '\n';
    if (here && fault == "split") {
      Write(STDOUT_FILENO, text, length / 2);
      Write(STDOUT_FILENO, text + length / 2, length - length / 2);
    } else {
      Write(STDOUT_FILENO, text, length);
    }
    if (here && fault == "repeat") {
      Write(STDOUT_FILENO, text, length);
    }
    if (here && fault == "stderr") {
      Write(STDERR_FILENO, "!", 1);
    }
    if (here && fault == "stop") {
      // At once: exit()'s own work (the leak check, under ASan) sleeps after the last line,
      // which the checker takes for a wait between lines.
      _exit(EXIT_SUCCESS);
    }
  }
}

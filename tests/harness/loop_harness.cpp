// Runs the program's own counting loop, so that tests can watch what the program cannot show
// without growing an option: loop_harness START [key-down | middle-button] [trace | turns]
//   START          the counter's value before the first turn
//   key-down, middle-button
//                  that press waits in the thread's queue before the loop begins
//   trace          every check of the queue is written to standard error as a line
//                  "<bytes of standard output, -1 if not a file> <first> <last> <remove>
//                  <1 if for any window> <answer> <flushes of standard output so far>
//                  <calls handing bytes to standard output so far>", after the check; the
//                  last two are -1 where they are not counted
//   turns          the same checks in short, for runs of many turns: a line for each run of
//                  checks made with the same output, "<bytes> <flushes> <calls>" as above, then a
//                  word a check: <first> in hex, "-<last>" if it differs, "r<remove>" if not 0,
//                  "w" if for one window, "!" if it found a message; written in blocks
#define main ShippedMain
#include "main.cpp"  // NOLINT(bugprone-suspicious-include): the shipped loop, built here
#undef main

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message_queue.h"
#include "peek_spy.h"

#ifdef _WIN32
// Under Wine, msvcrt writes a stream out at every line feed it is given by putc, as the stream
// library gives it, so a file's size cannot show a missing flush: the flushes themselves are
// counted. So are the stream library's writes, which no file or pipe shows once they fail.
// (Elsewhere the size shows it, and the counts are -1.)
extern "C" int(__cdecl* importedFflush)(FILE*) __asm__("__imp__fflush");
extern "C" int(__cdecl* importedPutc)(int, FILE*) __asm__("__imp__putc");
extern "C" std::size_t(__cdecl* importedFwrite)(const void*, std::size_t, std::size_t,
                                                FILE*) __asm__("__imp__fwrite");
namespace {
int(__cdecl* realFflush)(FILE*) = nullptr;
int(__cdecl* realPutc)(int, FILE*) = nullptr;
std::size_t(__cdecl* realFwrite)(const void*, std::size_t, std::size_t, FILE*) = nullptr;
long long outputFlushes = 0;
long long outputWrites = 0;

int __cdecl CountingFflush(FILE* stream) {
  if (stream == stdout) {
    ++outputFlushes;
  }
  return realFflush(stream);
}

int __cdecl CountingPutc(int c, FILE* stream) {
  if (stream == stdout) {
    ++outputWrites;
  }
  return realPutc(c, stream);
}

std::size_t __cdecl CountingFwrite(const void* data, std::size_t size, std::size_t count,
                                   FILE* stream) {
  if (stream == stdout) {
    ++outputWrites;
  }
  return realFwrite(data, size, count, stream);
}

template <typename Function>
Function Replace(Function& imported, Function replacement) {
  return reinterpret_cast<Function>(
      ReplaceImport(reinterpret_cast<void*>(&imported), reinterpret_cast<void*>(replacement)));
}

void CountOutputCalls() {
  realFflush = Replace(importedFflush, CountingFflush);
  realPutc = Replace(importedPutc, CountingPutc);
  realFwrite = Replace(importedFwrite, CountingFwrite);
}

long long OutputSize() {
  HANDLE const out = GetStdHandle(STD_OUTPUT_HANDLE);
  LARGE_INTEGER size{};
  return GetFileType(out) == FILE_TYPE_DISK && GetFileSizeEx(out, &size) != FALSE ? size.QuadPart
                                                                                  : -1;
}
void WriteTrace(const char* text, int length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}
}  // namespace
#else
#include <sys/stat.h>
#include <unistd.h>
namespace {
constexpr long long outputFlushes = -1;
constexpr long long outputWrites = -1;
void CountOutputCalls() {}

long long OutputSize() {
  struct stat out {};
  return fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) ? out.st_size : -1;
}
void WriteTrace(const char* text, int length) {
  // A trace line that cannot be written has nowhere else to go.
  [[maybe_unused]] ssize_t const written =
      write(STDERR_FILENO, text, static_cast<std::size_t>(length));
}
}  // namespace
#endif

namespace {
void Trace(const PeekCall& call) {
  char line[128];
  int const length =
      std::snprintf(line, sizeof line, "%lld %u %u %u %d %d %lld %lld\n", OutputSize(), call.first,
                    call.last, call.remove, call.hWnd == nullptr ? 1 : 0,
                    call.answer != FALSE ? 1 : 0, outputFlushes, outputWrites);
  WriteTrace(line, length);
}

// The short form: a line is cut where the output changes, and the text goes out in blocks, so
// that a run of a million checks costs little more than the checks.
struct Turns {
  std::string text;
  long long size = 0;
  long long flushes = 0;
  long long writes = 0;
  bool begun = false;
};
Turns turns;
constexpr std::size_t turnsBlock = std::size_t{1} << 16;

template <typename Number>
void AddNumber(Number value, int base = 10) {
  std::array<char, 24> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
  turns.text.append(digits.data(), end);
}

void TraceTurns(const PeekCall& call) {
  // A block may end inside a line: one run of checks can be as long as a fault makes it.
  if (turns.text.size() >= turnsBlock) {
    WriteTrace(turns.text.data(), static_cast<int>(turns.text.size()));
    turns.text.clear();
  }
  long long const size = OutputSize();
  if (!turns.begun || size != turns.size || outputFlushes != turns.flushes ||
      outputWrites != turns.writes) {
    if (turns.begun) {
      turns.text += '\n';
    }
    AddNumber(size);
    turns.text += ' ';
    AddNumber(outputFlushes);
    turns.text += ' ';
    AddNumber(outputWrites);
    turns.size = size;
    turns.flushes = outputFlushes;
    turns.writes = outputWrites;
    turns.begun = true;
  }
  turns.text += ' ';
  AddNumber(call.first, 16);
  if (call.last != call.first) {
    turns.text += '-';
    AddNumber(call.last, 16);
  }
  if (call.remove != PM_NOREMOVE) {
    turns.text += 'r';
    AddNumber(call.remove);
  }
  if (call.hWnd != nullptr) {
    turns.text += 'w';
  }
  if (call.answer != FALSE) {
    turns.text += '!';
  }
}

bool Post(UINT message) {
  MSG msg{};
  // On Windows a thread gets its queue from its first call into USER32.
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  return PostThreadMessageA(GetCurrentThreadId(), message, 0, 0) != FALSE;
}
}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    return EXIT_FAILURE;
  }
  PeekObserver trace = nullptr;
  for (int i = 2; i < argc; ++i) {
    std::string_view const arg = argv[i];
    if (arg == "trace" || arg == "turns") {
      trace = arg == "trace" ? Trace : TraceTurns;
    } else if (arg == "key-down" || arg == "middle-button") {
      if (!Post(arg == "key-down" ? WM_KEYDOWN : WM_MBUTTONDOWN)) {
        return EXIT_FAILURE;
      }
    } else {
      return EXIT_FAILURE;
    }
  }
  if (trace != nullptr) {
    SpyOnPeeks(trace);
    CountOutputCalls();
  }
  CountFrom(static_cast<std::int32_t>(std::strtol(argv[1], nullptr, 10)));
}

/*
 * Turns qemu's log of a program's system calls into a list and judges that list.
 * EmulatorLog::Logging has the emulator write the log to a file, ParseStrace makes TracedCalls of
 * its text, and the checks walk them in the order they were logged. Most checks split the list at
 * the first write to standard output: what comes before it is start-up, what comes after it is the
 * program's own work. A failed check names the call that broke the rule, counted from 1.
 */
#include "qemu_strace.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "emulation.h"

namespace suite {

namespace {

// qemu logs a result in decimal, an address in hex.
std::optional<long long> Number(std::string_view text) {
  std::string const digits(text);
  char* end = nullptr;
  // Base 0 lets strtoll take both forms, "6" and "0x1f". It stops at the first character that does
  // not fit, so the end is compared to refuse text that is only partly a number.
  long long const value = std::strtoll(digits.c_str(), &end, 0);
  if (digits.empty() || end != digits.c_str() + digits.size()) return std::nullopt;
  return value;
}

std::string Describe(const TracedCall& call) {
  std::string text = call.name + "(" + call.args + ")";
  text += call.result ? " = " + std::to_string(*call.result) : " (no return)";
  if (call.error != 0) text += " errno=" + std::to_string(call.error);
  return text;
}

}  // namespace

std::vector<TracedCall> ParseStrace(std::string_view log) {
  std::vector<TracedCall> calls;
  while (!log.empty()) {
    std::size_t const end = log.find('\n');
    std::string_view line = log.substr(0, end);
    // A last line with no newline is taken whole, and the log is then empty, which ends the loop.
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    // "PID name(args) = result[ errno=N (text)]", or "PID Unknown syscall N".
    std::size_t const space = line.find(' ');
    // The program's own error output may stand in the same log; a line that does not start with
    // digits and a blank is passed over.
    if (space == std::string_view::npos || space == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(space),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    line.remove_prefix(space + 1);
    constexpr std::string_view unknown = "Unknown syscall ";
    if (line.rfind(unknown, 0) == 0) {
      // Named "syscall N", the form OnlyStartUpThenWrites looks for, and given the result 0, so
      // that it counts neither as failed nor as never returned.
      calls.push_back({"syscall " + std::string(line.substr(unknown.size())), "", 0});
      continue;
    }
    std::size_t const open = line.find('(');
    // Searched from the end, since the arguments may hold parentheses of their own. A line without
    // ") = " is a call that had not returned, and its result stays empty. "12 write(1,0x4000,6) =
    // 6" gives the name write, the arguments 1,0x4000,6 and the result 6.
    std::size_t const returned = line.rfind(") = ");
    std::size_t const close = returned != std::string_view::npos ? returned : line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      continue;
    }
    TracedCall call{std::string(line.substr(0, open)),
                    std::string(line.substr(open + 1, close - open - 1)), std::nullopt};
    if (returned != std::string_view::npos) {
      std::string_view rest = line.substr(returned + 4);
      std::size_t const errorAt = rest.find(" errno=");
      call.result = Number(rest.substr(0, errorAt));
      if (errorAt != std::string_view::npos) {
        // " errno=" is 7 characters long. "-1 errno=28 (No space left on device)" gives the result
        // -1 and the error 28; a code that cannot be read becomes -1, so that it still counts as
        // an error.
        std::string_view code = rest.substr(errorAt + 7);
        call.error = static_cast<int>(Number(code.substr(0, code.find(' '))).value_or(-1));
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string Argument(const TracedCall& call, std::size_t index) {
  // Splits at every comma, even one inside a quoted string, so only arguments that stand before
  // any such string can be relied on. Index 2 of "1,0x4000,6" is "6", and an index past the last
  // gives an empty string.
  std::string_view args = call.args;
  for (; index > 0; --index) {
    std::size_t const comma = args.find(',');
    if (comma == std::string_view::npos) return "";
    args.remove_prefix(comma + 1);
  }
  return std::string(args.substr(0, args.find(',')));
}

bool WritesOutput(const TracedCall& call) {
  return call.name == "write" && Argument(call, 0) == "1";
}

testing::AssertionResult OnlyStartUpThenWrites(const std::vector<TracedCall>& calls, int rseq) {
  // What the loader, the C library and the C++ library's start-up make, on every lane, to a
  // file, a pipe, /dev/null or /dev/full: nothing that installs a handler, starts a thread or
  // changes a descriptor.
  static const std::set<std::string> startUp = {
      "access",    "brk",   "close",           "faccessat",       "futex",           "getrandom",
      "mmap",      "mmap2", "mprotect",        "munmap",          "newfstatat",      "openat",
      "prlimit64", "read",  "set_robust_list", "set_thread_area", "set_tid_address", "statx",
      "ugetrlimit"};
  // With no write at all this is the end of the list, and every call is then judged as start-up.
  auto const first = std::find_if(calls.begin(), calls.end(), WritesOutput);
  for (auto call = calls.begin(); call != first; ++call) {
    // Its one look at the terminal, as stdio makes for a character device.
    bool const terminalLook = call->name == "ioctl" && Argument(*call, 1) == "TCGETS";
    // An rseq call that qemu does not know is logged by number only, and the number differs
    // between architectures, so the caller passes it in.
    if (!startUp.contains(call->name) && call->name != "syscall " + std::to_string(rseq) &&
        !terminalLook) {
      return testing::AssertionFailure() << "call " << call - calls.begin() + 1
                                         << " before its first line: " << Describe(*call);
    }
  }
  bool failed = false;
  for (auto call = first; call != calls.end(); ++call) {
    // Once a write has failed, whatever call comes next breaks the rule, another write included.
    if (!WritesOutput(*call) || failed) {
      return testing::AssertionFailure()
             << "call " << call - calls.begin() + 1 << ", after "
             << (failed ? "a failed write: " : "its first line: ") << Describe(*call);
    }
    failed = call->result && *call->result < 0;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult OneWriteALine(const std::vector<TracedCall>& calls,
                                       std::string_view output) {
  std::vector<TracedCall> writes;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(writes), WritesOutput);
  std::size_t at = 0;
  std::size_t line = 0;
  for (const TracedCall& write : writes) {
    std::size_t const end = output.find('\n', at);
    // Told by its address, which works because the loop takes references into writes and nothing
    // is added meanwhile.
    bool const last = &write == &writes.back();
    if (end == std::string_view::npos) {
      if (last && !write.result) break;  // begun, not done, when it ended
      return testing::AssertionFailure()
             << "write " << line + 1 << " has no line of its own: " << line << " lines came, "
             << Describe(write);
    }
    // The newline counts too: for "1\n2\n" the first line ends at 1, its size is 2 and the next
    // starts at 2.
    auto const size = static_cast<long long>(end + 1 - at);
    // Both the length asked for and the length written must be the line's. Only the last write may
    // lack a result, since the program can be ended after its bytes went out but before qemu
    // logged the return.
    if (Argument(write, 2) != std::to_string(size) || (write.result && *write.result != size) ||
        (!write.result && !last)) {
      return testing::AssertionFailure()
             << "write " << line + 1 << " is not the whole of line " << line + 1 << " ("
             << output.substr(at, end - at) << ", " << size << " bytes): " << Describe(write);
    }
    at = end + 1;
    ++line;
  }
  // Every write has had its line by now; what is left of the output came from no write in the log,
  // or is part of a line.
  if (at != output.size()) {
    return testing::AssertionFailure()
           << writes.size() << " writes for " << std::count(output.begin(), output.end(), '\n')
           << " lines; the output goes on after the last write's line " << line;
  }
  if (writes.empty()) return testing::AssertionFailure() << "no write to standard output";
  return testing::AssertionSuccess() << line << " lines, one write each";
}

testing::AssertionResult OneFailedWriteThenNothing(const std::vector<TracedCall>& calls) {
  auto const first = std::find_if(calls.begin(), calls.end(), [](const TracedCall& call) {
    return WritesOutput(call) && call.result && *call.result < 0;
  });
  if (first == calls.end()) {
    auto const write = std::find_if(calls.begin(), calls.end(), WritesOutput);
    if (write == calls.end()) return testing::AssertionFailure() << "no write to standard output";
    return testing::AssertionFailure() << "no write failed, the first: " << Describe(*write);
  }
  // The failed write has to be the last call in the log.
  if (first + 1 != calls.end()) {
    auto const writes = std::count_if(first + 1, calls.end(), WritesOutput);
    return testing::AssertionFailure()
           << calls.end() - first - 1 << " calls after its first failed write, " << writes
           << " of them writes, the first: " << Describe(*(first + 1));
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult NoMemoryCallAfterItsFirstLine(const std::vector<TracedCall>& calls) {
  static const std::set<std::string> memory = {"brk",    "mmap",    "mmap2", "mremap",
                                               "munmap", "madvise", "shmat", "mprotect"};
  auto const first = std::find_if(calls.begin(), calls.end(), WritesOutput);
  if (first == calls.end()) return testing::AssertionFailure() << "no write to standard output";
  // The search starts at the first write, so the memory calls of start-up are not held against the
  // program.
  auto const call = std::find_if(first, calls.end(),
                                 [&](const TracedCall& c) { return memory.contains(c.name); });
  if (call != calls.end()) {
    return testing::AssertionFailure()
           << "call " << call - calls.begin() + 1 << ", after its first line: " << Describe(*call);
  }
  return testing::AssertionSuccess();
}

Launch EmulatorLog::Logging(Launch launch) const {
  if (Emulated()) {
    // An unset environment means that the program inherits ours. It is filled in before the
    // variable is added, or the program would get QEMU_STRACE and nothing else.
    if (!launch.env) launch.env = CurrentEnvironment();
    launch.env->emplace_back("QEMU_STRACE=1");
    // qemu logs to standard error, so that stream goes to the file.
    launch.streams.err = file_.Handle();
  }
  return launch;
}

}  // namespace suite

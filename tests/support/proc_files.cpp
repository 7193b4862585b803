/*
 * Takes single facts about a process from its /proc/PID files: io, status, stat and syscall. Every
 * call opens its file afresh and nothing is kept between calls, so two answers may come from
 * different moments of the process's life. The stat and syscall readers parse text that ReadFile
 * took whole, while io and status are read field by field through streams.
 */
#include "proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace suite {

// A process's file can fail mid-read as the process ends (ESRCH), where a stream would throw:
// that is no file, as one already gone is.
std::optional<std::string> ReadFile(const std::string& path) {
  int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t const n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero is the end of the file and gives the text, even an empty one; an error drops what was
    // read so far, so half a file never passes for a whole.
    if (n <= 0) {
      close(fd);
      return n == 0 ? std::optional<std::string>(text) : std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<long long> ProcIo(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = 0;
  while (in >> name >> value) {
    if (name == field + ":") {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ProcStatus(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow at once, so that "Vm" does not match "VmRSS:".
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      std::size_t const value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return std::nullopt;
}

std::optional<long long> StatusNumber(pid_t pid, std::string_view field) {
  std::optional<std::string> const value = ProcStatus(pid, field);
  return value && !value->empty() ? std::optional<long long>(std::stoll(*value)) : std::nullopt;
}

std::optional<long long> CpuTicks(pid_t pid) {
  std::optional<std::string> const stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold blanks and ')', so the fields are counted from the
  // last ')'.
  std::size_t const end = stat ? stat->rfind(')') : std::string::npos;
  if (end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat->substr(end + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // Passes over fields 3 (the state) to 13, which leaves the 14th and 15th: utime and stime.
  for (int i = 3; i <= 13; ++i) fields >> field;
  if (!(fields >> utime >> stime)) {
    return std::nullopt;
  }
  return utime + stime;
}

char ProcState(pid_t pid) {
  std::optional<std::string> const stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t const end = stat ? stat->rfind(')') : std::string::npos;
  return end == std::string::npos || end + 2 >= stat->size() ? '?' : (*stat)[end + 2];
}

std::optional<std::string> BlockedIn(pid_t pid) {
  std::optional<std::string> const text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  if (!text || text->empty()) {
    return std::nullopt;
  }
  std::istringstream fields(*text);
  std::string number;
  std::string first;
  fields >> number >> first;
  if (number == "running" || !fields) {
    return std::string();
  }
  return number + " " + first;
}

}  // namespace suite

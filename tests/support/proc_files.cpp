#include "proc_files.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace suite {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  std::size_t const end = stat ? stat->rfind(')') : std::string::npos;
  if (end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat->substr(end + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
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

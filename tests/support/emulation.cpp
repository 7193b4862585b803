/*
 * Answers questions about the machine the tested program runs on from environment variables and
 * PATH, reading an unset variable as an empty string. The emulator's command is worked out once
 * and kept; the byte order and the call numbers are read anew at each call. A setting that is
 * present but unusable throws instead of falling back, so a misconfigured run fails at the first
 * question that needs it.
 */
#include "emulation.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace suite {

namespace {

std::string Variable(const std::string& name) {
  char const* const value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

}  // namespace

std::string FindProgram(const std::string& program) {
  std::istringstream path(Variable("PATH"));
  std::string directory;
  while (std::getline(path, directory, ':')) {
    std::string candidate = directory;
    candidate += '/';
    candidate += program;
    // An empty entry, as between the colons of "/bin::/usr/bin", is passed over and does not stand
    // for the working folder.
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

const std::vector<std::string>& Emulator() {
  // Later changes to the environment have no effect once this has succeeded; if it throws, nothing
  // is kept and the next call tries again.
  static const std::vector<std::string> command = [] {
    std::vector<std::string> words;
    std::istringstream given(Variable("COUNTER_EMULATOR"));
    std::string word;
    while (std::getline(given, word, ';')) {
      if (!word.empty()) words.push_back(word);
    }
    // A first word with a slash is taken as a path, unchecked; a bare name is looked up here
    // because Launched executes it with execv, which does not search PATH.
    if (!words.empty() && words.front().find('/') == std::string::npos) {
      std::string const found = FindProgram(words.front());
      if (found.empty()) throw std::runtime_error("no " + words.front() + " in PATH");
      words.front() = found;
    }
    return words;
  }();
  return command;
}

bool ProgramIsBigEndian() {
  std::string const order = Variable("COUNTER_BYTE_ORDER");
  if (order.empty()) return std::endian::native == std::endian::big;
  if (order != "big" && order != "little") {
    throw std::runtime_error("COUNTER_BYTE_ORDER is \"" + order + "\", not big or little");
  }
  return order == "big";
}

int ProgramSyscall(std::string_view name) {
  std::string variable = "COUNTER_SYSCALL_";
  std::transform(name.begin(), name.end(), std::back_inserter(variable),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  std::string const number = Variable(variable);
  // Digits only, so "", "-1" and "0x14e" are refused here; a number too large for int makes stoi
  // throw std::out_of_range instead.
  if (number.empty() || !std::all_of(number.begin(), number.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
    throw std::runtime_error(variable + " is \"" + number + "\", not the call's number");
  }
  return std::stoi(number);
}

}  // namespace suite

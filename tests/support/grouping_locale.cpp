#include "grouping_locale.h"

#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace suite {

namespace {

// Where in PATH `program` is; empty if nowhere.
std::string FindProgram(const std::string& program) {
  char const* const listed = std::getenv("PATH");
  std::istringstream path(listed != nullptr ? listed : "");
  std::string directory;
  while (std::getline(path, directory, ':')) {
    std::string candidate = directory;
    candidate += '/';
    candidate += program;
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace

bool InCi() {
  char const* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> BuildGroupingLocale(const TempDir& locales) {
  std::string const localedef = FindProgram("localedef");
  if (localedef.empty()) {
    return "no localedef in PATH";
  }
  std::string const target = std::string(locales.Path()) + "/" + groupingLocale;
  Pipe err;
  // localedef writes this machine's byte order unless told; the program reads its own.
  std::string const byteOrder =
      std::endian::native == std::endian::big ? "--big-endian" : "--little-endian";
  Process build(
      {.args = {localedef, "--no-archive", byteOrder, "-i", "de_DE", "-f", "UTF-8", target},
       .streams = {.out = err.write, .err = err.write},
       .native = true});
  err.CloseWrite();
  // It takes seconds, more on a busy machine; what it says is for the message.
  std::string const said = Read(err.read, 65536, 5 * deadline);
  std::optional<int> const status = build.WaitFor(deadline);
  std::string const failed = localedef + " -i de_DE -f UTF-8 " + Describe(status) + ": " + said;

  // The test process looks the locale up where the program will.
  char const* const locpath = std::getenv("LOCPATH");
  std::optional<std::string> const saved =
      locpath != nullptr ? std::optional<std::string>(locpath) : std::nullopt;
  setenv("LOCPATH", locales.Path(), 1);
  std::string shown;
  try {
#ifdef __SANITIZE_ADDRESS__
    // glibc's newlocale leaks its copy of the search path when LOCPATH is set.
    __lsan::ScopedDisabler const glibcLeaks;
#endif
    std::ostringstream number;
    number.imbue(std::locale(groupingLocale));
    number << 1234567;
    shown = number.str();
  } catch (const std::runtime_error& e) {
    shown = e.what();
  }
  if (saved) {
    setenv("LOCPATH", saved->c_str(), 1);
  } else {
    unsetenv("LOCPATH");
  }
  if (shown != "1.234.567") {
    return "the locale built shows 1234567 as \"" + shown + "\"; " + failed;
  }
  return std::nullopt;
}

}  // namespace suite

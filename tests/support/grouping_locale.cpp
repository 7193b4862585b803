#include "grouping_locale.h"

#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "emulation.h"
#include "proc_files.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace suite {

namespace {

// Builds the locale into `target` in the given byte order; what localedef said, for a message.
std::string Localedef(const std::string& localedef, bool bigEndian, const std::string& target) {
  Pipe err;
  Process build({.args = {localedef, "--no-archive", bigEndian ? "--big-endian" : "--little-endian",
                          "-i", "de_DE", "-f", "UTF-8", target},
                 .streams = {.out = err.write, .err = err.write},
                 .native = true});
  err.CloseWrite();
  // It takes seconds, more on a busy machine; what it says is for the message.
  std::string const said = Read(err.read, 65536, 5 * deadline);
  std::optional<int> const status = build.WaitFor(deadline);
  return localedef + " -i de_DE -f UTF-8 " + Describe(status) + ": " + said;
}

}  // namespace

std::vector<std::string> GroupingLocaleEnvironment(const TempDir& locales) {
  std::vector<std::string> env;
  for (const std::string& var : CurrentEnvironment()) {
    bool const locale =
        var.rfind("LC_", 0) == 0 || var.rfind("LANG", 0) == 0 || var.rfind("LOCPATH=", 0) == 0;
    if (!locale) env.push_back(var);
  }
  std::string const name = groupingLocale;
  env.insert(env.end(), {"LOCPATH=" + std::string(locales.Path()), "LC_ALL=" + name, "LANG=" + name,
                         "LC_NUMERIC=" + name});
  return env;
}

std::optional<std::string> BuildGroupingLocale(const TempDir& locales) {
  std::string const localedef = FindProgram("localedef");
  if (localedef.empty()) {
    return "no localedef in PATH";
  }
  // localedef writes this machine's byte order unless told; the program reads its own machine's,
  // which the lane names.
  bool const programs = ProgramIsBigEndian();
  bool const ours = std::endian::native == std::endian::big;
  std::string const target = std::string(locales.Path()) + "/" + groupingLocale;
  std::string told = Localedef(localedef, programs, target);
  // Proven here, where it is read in this machine's order: where the program's machine has the
  // other, the same locale built in ours beside it is proven instead, and must differ from it.
  TempDir const oursBuilt;
  std::string proven = locales.Path();
  if (programs != ours) {
    std::string const other = std::string(oursBuilt.Path()) + "/" + groupingLocale;
    told += "; " + Localedef(localedef, ours, other);
    std::optional<std::string> const numeric = ReadFile(target + "/LC_NUMERIC");
    if (!numeric || numeric == ReadFile(other + "/LC_NUMERIC")) {
      return "the locale built for the program's byte order is not the other order's; " + told;
    }
    proven = oursBuilt.Path();
  }

  // The test process looks the locale up where the program will.
  char const* const locpath = std::getenv("LOCPATH");
  std::optional<std::string> const saved =
      locpath != nullptr ? std::optional<std::string>(locpath) : std::nullopt;
  setenv("LOCPATH", proven.c_str(), 1);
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
    return "the locale built shows 1234567 as \"" + shown + "\"; " + told;
  }
  return std::nullopt;
}

}  // namespace suite

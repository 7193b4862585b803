#pragma once

// What a test shared by both platforms asks of the platform it runs on. A case or an assertion
// one platform leaves out is in one list, with why (shared_cases.cpp); a shared test asks it,
// never a platform #if, so that both trees build the same cases with the same assertions, which
// tests/platform_cases.py holds them to, and what is left out shows as a skip with its reason.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace suite {

enum class LeftOut {
  AlwaysFullDevice,     // an output every write to fails for want of room
  LocaleInEnvironment,  // a locale built for the program and named in its environment
  ProgramsOwnCalls,     // the program's own CPU time and calls, seen from outside
  ReadWriteInput,       // standard input a file open to read and write
  FolderInput,          // standard input a folder
  SocketInput,          // standard input a socket
};

// Why this platform leaves it out; nothing where it does not.
std::optional<std::string_view> WhyLeftOutHere(LeftOut what);

// This platform's of two counts: Wine's pipes and server round trips are slow.
constexpr long long OnLinuxOrWindows(long long onLinux, long long onWindows) {
#ifdef _WIN32
  static_cast<void>(onLinux);
  return onWindows;
#else
  static_cast<void>(onWindows);
  return onLinux;
#endif
}

// Whether this runs under CI, where a missing tool fails rather than skips.
bool InCi();

}  // namespace suite

// Ends the test here, skipped, where this platform leaves `what` out, giving the list's reason.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_WHERE_LEFT_OUT(what)                                                    \
  do {                                                                               \
    if (std::optional<std::string_view> const why = ::suite::WhyLeftOutHere(what)) { \
      GTEST_SKIP() << "left out on this platform: " << *why;                         \
    }                                                                                \
  } while (false)

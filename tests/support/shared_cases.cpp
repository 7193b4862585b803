/*
 * Looks up why a case is left out on the platform this was compiled for, and reads whether CI runs
 * the tests. Each table entry ties a case to one platform and a reason. A case without an entry
 * for this platform is to run here.
 */
#include "shared_cases.h"

#include <cstdlib>

namespace suite {

namespace {

enum class Platform { Linux, Windows };
#ifdef _WIN32
constexpr Platform here = Platform::Windows;
#else
constexpr Platform here = Platform::Linux;
#endif

struct Entry {
  LeftOut what;
  Platform on;
  std::string_view why;
};

// Every case and assertion a shared test leaves out on one platform.
constexpr Entry leftOut[] = {
    {LeftOut::AlwaysFullDevice, Platform::Windows, "Windows has no device that is always full"},
    {LeftOut::LocaleInEnvironment, Platform::Windows,
     "Windows has no locale in the environment to build"},
    {LeftOut::ProgramsOwnCalls, Platform::Windows,
     "the program's own calls (that it turns on and writes no more, that once writing it makes no "
     "call but its writes): nothing under Wine counts or traces counter.exe's CPU time or calls"},
    {LeftOut::ReadWriteInput, Platform::Windows, "cmd has no read-write redirection"},
    {LeftOut::FolderInput, Platform::Windows, "cmd cannot give a folder as standard input"},
    {LeftOut::SocketInput, Platform::Windows, "cmd gives no socket as standard input"},
};

}  // namespace

std::optional<std::string_view> WhyLeftOutHere(LeftOut what) {
  for (const Entry& entry : leftOut) {
    // Both fields must match: on Linux, SocketInput finds its entry, but that entry is for
    // Windows, so the loop goes on and the result is nullopt.
    if (entry.what == what && entry.on == here) return entry.why;
  }
  return std::nullopt;
}

bool InCi() {
  char const* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace suite

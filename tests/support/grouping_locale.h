#pragma once

// A locale that groups digits ("1.234.567"), built for a test from the definitions of Debian's
// locales package: nothing depends on the locales the machine has.
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace suite {

constexpr const char* groupingLocale = "de_DE.UTF-8";

// Builds it into `locales` and proves here that it groups. Returns why it could not, or nothing.
std::optional<std::string> BuildGroupingLocale(const TempDir& locales);

// Our environment with no locale of its own, naming the one built into `locales` instead.
std::vector<std::string> GroupingLocaleEnvironment(const TempDir& locales);

}  // namespace suite

// Windows has no locale in the environment: the shared tests leave the case out there
// (LeftOut::LocaleInEnvironment), so this side is never asked.
#include "grouping_locale.h"
#include "shared_cases.h"

namespace suite {

std::optional<std::string> BuildGroupingLocale(const TempDir&) {
  return std::string(WhyLeftOutHere(LeftOut::LocaleInEnvironment).value_or(""));
}

std::vector<std::string> GroupingLocaleEnvironment(const TempDir&) { return {}; }

}  // namespace suite

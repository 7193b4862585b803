#pragma once

// The counter the Linux process tests run: the test build's, or the one COUNTER_UNDER_TEST names,
// as it ships (the release build, under the shipped test preset; a cross tree's ARCH build).
#include <cstdlib>
#include <string>

inline std::string CounterPath() {
  char const* shipped = std::getenv("COUNTER_UNDER_TEST");
  return shipped != nullptr && *shipped != '\0' ? shipped : COUNTER_PATH;
}

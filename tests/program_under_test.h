#pragma once

// The counter the Linux process tests run: the test build's, or the one COUNTER_UNDER_TEST names
// (the shipped release build, in the second run of these suites).
#include <cstdlib>
#include <string>

inline std::string CounterPath() {
  char const* shipped = std::getenv("COUNTER_UNDER_TEST");
  return shipped != nullptr && *shipped != '\0' ? shipped : COUNTER_PATH;
}

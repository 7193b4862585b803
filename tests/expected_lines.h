#pragma once

// What the program's output must hold, for the process tests of either platform; lineEnd is how
// a line reaches the file or pipe there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// count lines from first on, with the 32-bit wrap.
inline std::string Lines(std::int64_t first, std::int64_t count, std::string_view lineEnd) {
  std::string text;
  for (std::int64_t n = first; n < first + count; ++n) {
    text += std::to_string(static_cast<std::int32_t>(n));
    text += lineEnd;
  }
  return text;
}

// Whole consecutive lines from 1, the last of them perhaps cut short: what output that was ended
// at some moment may hold.
inline testing::AssertionResult IsCountFromOne(const std::string& output,
                                               std::string_view lineEnd) {
  std::string expected;
  for (std::int64_t n = 1; expected.size() < output.size(); ++n) {
    expected += std::to_string(n);
    expected += lineEnd;
  }
  auto const mismatch = std::mismatch(output.begin(), output.end(), expected.begin()).first;
  if (mismatch == output.end()) {
    return testing::AssertionSuccess();
  }
  auto const at = static_cast<std::size_t>(mismatch - output.begin());
  return testing::AssertionFailure() << "byte " << at << " of " << output.size() << " is off: \""
                                     << output.substr(at < 20 ? 0 : at - 20, 40) << "\"";
}

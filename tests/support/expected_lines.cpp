/*
 * Builds the text a counting program should print and compares real output with it. The checks
 * against a count from 1 generate at least as many expected bytes as the output has, then look for
 * the first byte that differs. Every function works on its arguments alone and keeps no state.
 */
#include "expected_lines.h"

#include <algorithm>

std::string Lines(std::int64_t first, std::int64_t count, std::string_view lineEnd) {
  std::string text;
  for (std::int64_t n = first; n < first + count; ++n) {
    // The loop counts in 64 bits and narrows only for printing: after 2147483647 comes
    // -2147483648.
    text += std::to_string(static_cast<std::int32_t>(n));
    text += lineEnd;
  }
  return text;
}

testing::AssertionResult SameOutput(std::string_view actual, std::string_view expected) {
  auto const [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  // The comparison stops at the end of the shorter text, so both must be used up: "1\n" against
  // "1\n2\n" parts at byte 2.
  if (a == actual.end() && e == expected.end()) {
    return testing::AssertionSuccess();
  }
  auto const at = static_cast<std::size_t>(a - actual.begin());
  // Up to 24 bytes before the difference are shown, 48 in all: a difference at byte 100 shows
  // bytes 76 to 123.
  std::size_t const from = at < 24 ? 0 : at - 24;
  auto const excerpt = [from](std::string_view text) {
    return testing::PrintToString(std::string(text.substr(std::min(from, text.size()), 48)));
  };
  return testing::AssertionFailure()
         << "output of " << actual.size() << " bytes, expected " << expected.size()
         << "; they part at byte " << at << ".\n  output from byte " << from << ": "
         << excerpt(actual) << "\nexpected from byte " << from << ": " << excerpt(expected);
}

std::string CountFromOne(std::size_t size, std::string_view lineEnd) {
  std::string text;
  // Only whole lines are added, so size 3 with "\n" gives the four bytes "1\n2\n", and size 0
  // gives nothing.
  for (std::int64_t n = 1; text.size() < size; ++n) {
    text += std::to_string(n);
    text += lineEnd;
  }
  return text;
}

std::size_t LeavesCountAt(std::string_view output, std::string_view lineEnd) {
  std::string const expected = CountFromOne(output.size(), lineEnd);
  // No end is passed for expected, which is sound only because CountFromOne returns at least
  // output.size() bytes.
  return static_cast<std::size_t>(
      std::mismatch(output.begin(), output.end(), expected.begin()).first - output.begin());
}

testing::AssertionResult IsCountFromOne(std::string_view output, std::string_view lineEnd,
                                        LastLine last) {
  std::string expected = CountFromOne(output.size(), lineEnd);
  // For the output "1\n2" the expected "1\n2\n" is cut to three bytes and matches; with
  // LastLine::Whole it stays four and the check fails at byte 3.
  if (last == LastLine::MayBeCut) {
    expected.resize(output.size());
  }
  return SameOutput(output, expected);
}

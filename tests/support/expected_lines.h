#pragma once

// What the program's output must hold, for the tests of either platform; lineEnd is how a line
// reaches the file or pipe there.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// count lines from first on, with the 32-bit wrap.
std::string Lines(std::int64_t first, std::int64_t count, std::string_view lineEnd);

// Outputs run to megabytes: a failure shows where they part and a little of each around it.
testing::AssertionResult SameOutput(std::string_view actual, std::string_view expected);

// Consecutive lines from 1, at least `size` bytes of them.
std::string CountFromOne(std::size_t size, std::string_view lineEnd);

// The first byte at which output leaves the count from 1; its size if it never does.
std::size_t LeavesCountAt(std::string_view output, std::string_view lineEnd);

enum class LastLine { Whole, MayBeCut };

// Consecutive lines from 1: what output read from a running program, or left by one ended at some
// moment, may hold. With LastLine::MayBeCut the last of them may stop short, as the right next
// line's first bytes: a read of so many bytes, or the file of a writer killed during a write,
// which a platform may end part way (Linux at a page of a regular file, once a fatal signal is
// pending; Windows promises nothing of a write under way). Otherwise it ends with a line end.
testing::AssertionResult IsCountFromOne(std::string_view output, std::string_view lineEnd,
                                        LastLine last = LastLine::Whole);

#pragma once

#include <string>
#include <string_view>

namespace suite {

// A case's words as a test name, the same on every platform: "key-down" and "key down" both
// give KeyDown.
std::string TestName(std::string_view words);

}  // namespace suite

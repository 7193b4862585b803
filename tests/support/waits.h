#pragma once

// Waiting on what a test can see, never for a set time: each wait has a deadline, long enough
// for a busy two-core machine (under Wine, whose server round trips starve there).
#include <chrono>
#include <thread>

namespace suite {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr std::chrono::milliseconds deadline = 60s;
#else
constexpr std::chrono::milliseconds deadline = 20s;
#endif

// Polls `done` until it holds or `timeout` passes; tells whether it held.
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds timeout = deadline) {
  auto const until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits until value() reaches target, for as long as it keeps growing; false once it has not
// grown for `idle`, so a slow machine is waited for and a stalled program is not.
template <typename Value>
bool WaitWhileGrowing(Value value, long long target, std::chrono::milliseconds idle = deadline) {
  long long last = value();
  auto stalledAt = std::chrono::steady_clock::now() + idle;
  while (last < target) {
    if (std::chrono::steady_clock::now() >= stalledAt) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
    if (long long const now = value(); now > last) {
      last = now;
      stalledAt = std::chrono::steady_clock::now() + idle;
    }
  }
  return true;
}

}  // namespace suite

// counter: writes 1, 2, 3 ... to standard output, one number a line, until it is ended from
// outside.
#include <cstdint>
#include <iostream>

#include "input_probe.h"

// Apart from main so that a test harness can run this very loop from a value near the wrap.
[[noreturn]] void CountFrom(std::int32_t counter) {
  for (;;) {
    // Unsigned addition wraps by definition and the conversion back is modular, so 2147483647
    // is followed by -2147483648 without signed overflow.
    counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1U);
    // endl flushes: the whole line is out before the probe runs, and a failed stream stays
    // failed while the loop goes on.
    std::cout << counter << std::endl;
    UserInputPending(true);  // the answer changes nothing
  }
}

int main() { CountFrom(0); }

// The same stream path as counter, without the probe.
#include <cstdint>
#include <iostream>

int main() {
  std::uint32_t n = 0;
  for (;;) {
    ++n;
    std::cout << static_cast<std::int32_t>(n) << std::endl;
  }
}

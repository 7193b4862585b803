// Runs the program's own counting loop from a given value, so that tests can watch the wrap
// without the program growing an option: loop_harness START [key-down]
// With "key-down", a WM_KEYDOWN waits in the thread's queue before the loop begins.
#define main ShippedMain
#include "main.cpp"
#undef main

#include <cstdlib>
#include <string_view>

#include "windows_api.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    return EXIT_FAILURE;
  }
  if (argc > 2 && std::string_view(argv[2]) == "key-down") {
    if (PostThreadMessageA(GetCurrentThreadId(), WM_KEYDOWN, 0, 0) == FALSE) {
      return EXIT_FAILURE;
    }
  }
  CountFrom(static_cast<std::int32_t>(std::strtol(argv[1], nullptr, 10)));
}

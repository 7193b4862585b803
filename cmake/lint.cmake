# The lint preset's build: clang-tidy checks our own sources as they compile, and clang-format
# the layout of every C++ file; a finding of either fails the build.
find_program(CLANG_TIDY clang-tidy-14 REQUIRED)
find_program(CLANG_FORMAT clang-format-14 REQUIRED)
set(CMAKE_CXX_CLANG_TIDY "${CLANG_TIDY}" --quiet)
file(GLOB formatted CONFIGURE_DEPENDS src/*.cpp src/*.h tests/*.cpp tests/*.h)
add_custom_target(format ALL COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${formatted} VERBATIM)
# The cross lanes' presets are generated from lanes.json; a hand edit of either alone fails here.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_target(lane_presets ALL
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/tools/lanes.py" presets --check VERBATIM)

# The lint preset's build: clang-tidy checks our own sources as they compile, the program's and
# the native test programs' with their support (tests/.clang-tidy: what is noise there is off); a
# finding fails the build. Its tests, labelled lint, the rest: clang-format the layout of every C
# and C++ file; pyflakes3 every Python script and shellcheck every shell script, each known by its
# name or its #! line; the presets held to the lanes. They are tests, not targets, so that the
# stage's run counts them. The suites are built, never run, here.
find_program(CLANG_TIDY clang-tidy-14 REQUIRED)
# The installed GoogleTest: built from its source instead, it would be held to our checks.
find_package(GTest REQUIRED)
find_program(CLANG_FORMAT clang-format-14 REQUIRED)
find_program(PYFLAKES pyflakes3 REQUIRED)
find_program(SHELLCHECK shellcheck REQUIRED)
set(CMAKE_CXX_CLANG_TIDY "${CLANG_TIDY}" --quiet)

file(GLOB_RECURSE c_family CONFIGURE_DEPENDS LIST_DIRECTORIES false
     src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.cpp bench/*.c bench/*.h)
enable_testing()
add_test(NAME lint/format COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${c_family})
# What mends a format finding: cmake --build --preset lint --target reformat
add_custom_target(reformat COMMAND "${CLANG_FORMAT}" -i ${c_family} VERBATIM)

file(GLOB_RECURSE candidates CONFIGURE_DEPENDS LIST_DIRECTORIES false
     .ci/* bench/* tests/* tools/* run-tests *.py *.sh)
set(python)
set(shell)
foreach(file IN LISTS candidates)
  file(STRINGS "${file}" first LIMIT_COUNT 1 LIMIT_INPUT 200)
  if(file MATCHES "\\.py$" OR first MATCHES "^#!.*python")
    list(APPEND python "${file}")
  elseif(file MATCHES "\\.sh$" OR first MATCHES "^#!.*(ba)?sh$")
    list(APPEND shell "${file}")
  endif()
endforeach()
add_test(NAME lint/pyflakes COMMAND "${PYFLAKES}" ${python})
add_test(NAME lint/shellcheck COMMAND "${SHELLCHECK}" ${shell})

# The lanes' presets are generated from their declaration (tools/lanes.py presets); a hand edit of
# either alone fails here.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME lint/lane_presets
         COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/lanes.py" presets --check)
set_tests_properties(lint/format lint/pyflakes lint/shellcheck lint/lane_presets
                     PROPERTIES LABELS lint)

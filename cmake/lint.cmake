# The lint preset's tree, configured, never built: its tests, labelled lint. clang-tidy checks
# each of our own sources that the tree would build, the program's and the native test programs'
# with their support (tests/.clang-tidy: what is noise there is off), with the flags the tree's
# compile database gives it; a finding fails its test. clang-format checks the layout of every C
# and C++ file; pyflakes3 every Python script and shellcheck every shell script, each known by its
# name or its #! line; and the presets are held to the lanes. They are tests, so that the stage's
# run counts them, and run side by side.
find_program(CLANG_TIDY clang-tidy-14 REQUIRED)
# The installed GoogleTest: built from its source instead, it would be held to our checks.
find_package(GTest REQUIRED)
find_program(CLANG_FORMAT clang-format-14 REQUIRED)
find_program(PYFLAKES pyflakes3 REQUIRED)
find_program(SHELLCHECK shellcheck REQUIRED)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Each C++ source of a target the tree would build, once it has them all.
function(counter_tidy_tests)
  set(sources)
  set(directories "${PROJECT_SOURCE_DIR}")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(excluded DIRECTORY "${directory}" PROPERTY EXCLUDE_FROM_ALL)
    if(excluded)
      continue()
    endif()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
      if(excluded OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(own ${target} SOURCES)
      get_target_property(home ${target} SOURCE_DIR)
      foreach(source IN LISTS own)
        if(source MATCHES "[.]cpp$")
          cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${home}")
          list(APPEND sources "${source}")
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES sources)
  foreach(source IN LISTS sources)
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE name)
    add_test(NAME lint/tidy/${name}
             COMMAND "${CLANG_TIDY}" --quiet -p "${PROJECT_BINARY_DIR}" "${source}")
    # Its stage runs beside the others at a lower priority: on a busy machine one source can
    # take many minutes.
    set_tests_properties(lint/tidy/${name} PROPERTIES LABELS lint TIMEOUT 1800)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL counter_tidy_tests)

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

# The checks preset's tree: the package and release suites, each test method a ctest test of its
# own, listed by the suite itself at configure time.
enable_testing()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(suites "${PROJECT_SOURCE_DIR}/tests")
# A listing follows edits of the suites and of the lanes they are made of; a new module of the
# package suite reconfigures too.
file(GLOB package_modules CONFIGURE_DEPENDS "${suites}/packages/*.py")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${package_modules} "${suites}/dist_test.py" "${suites}/suite_support.py"
  "${suites}/binary_headers.py" "${PROJECT_SOURCE_DIR}/lanes.json"
  "${PROJECT_SOURCE_DIR}/tools/lanes.py")

# What suite_support.py exits with for a skipped test.
set(skipped 77)
# Every package test reads or rebuilds the shared build trees (build/deb, build/win32, ...): one
# at a time, so that none sees a package half rewritten.
set(trees_lock counter_build_trees)
set(release_work "${PROJECT_BINARY_DIR}/release")

# Registers each test of a suite's module (run as `python3 -m MODULE` from tests/, so that it finds
# the shared helpers) as LABEL/Class.method, adding it to LABEL_tests; a test that names its time
# limit in the listing gets it, the others ctest's default.
function(counter_suite label module)
  execute_process(COMMAND "${Python3_EXECUTABLE}" -m ${module} --list
                  WORKING_DIRECTORY "${suites}"
                  OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" listing "${listing}")
  set(names ${${label}_tests})
  foreach(line IN LISTS listing)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" words "${line}")
    list(GET words 0 test)
    if(TEST ${label}/${test})
      message(FATAL_ERROR "${module}: ${label}/${test} is another module's test already")
    endif()
    add_test(NAME ${label}/${test} COMMAND "${Python3_EXECUTABLE}" -m ${module} ${test}
             WORKING_DIRECTORY "${suites}")
    set_tests_properties(${label}/${test} PROPERTIES LABELS ${label}
                         SKIP_RETURN_CODE ${skipped} ${ARGN})
    list(LENGTH words count)
    if(count GREATER 1)
      list(GET words 1 seconds)
      set_tests_properties(${label}/${test} PROPERTIES TIMEOUT ${seconds})
    endif()
    list(APPEND names ${label}/${test})
  endforeach()
  set(${label}_tests ${names} PARENT_SCOPE)
endfunction()

# The packages: one setup builds every tree they check (the .deb of each lane, the zip). Each
# module of tests/packages/ is a subject; the readers' own test and ./run-tests' read no tree, so
# need no setup.
add_test(NAME packages/setup COMMAND "${Python3_EXECUTABLE}" -m packages.trees --setup
         WORKING_DIRECTORY "${suites}")
set_tests_properties(packages/setup PROPERTIES LABELS packages TIMEOUT 2400
                     FIXTURES_SETUP package_trees RESOURCE_LOCK ${trees_lock})
foreach(subject install deb rpm shipped_elf static zip manual_page readme)
  counter_suite(packages packages.${subject}_test FIXTURES_REQUIRED package_trees
                RESOURCE_LOCK ${trees_lock})
endforeach()
counter_suite(packages packages.readers_test)
counter_suite(packages packages.run_tests_test)

# The release: one dist build in each of two clones, read by every test, removed after. The zip's
# test reads this checkout's build/win32 and build/windows, which the package tests rebuild.
add_test(NAME release/setup COMMAND "${Python3_EXECUTABLE}" -m dist_test --setup
         WORKING_DIRECTORY "${suites}")
add_test(NAME release/cleanup COMMAND "${Python3_EXECUTABLE}" -m dist_test --cleanup
         WORKING_DIRECTORY "${suites}")
set_tests_properties(release/setup PROPERTIES TIMEOUT 3600 FIXTURES_SETUP release_dist)
set_tests_properties(release/cleanup PROPERTIES FIXTURES_CLEANUP release_dist)
counter_suite(release dist_test)
set_tests_properties(release/setup release/cleanup ${release_tests} PROPERTIES
                     LABELS release SKIP_RETURN_CODE ${skipped}
                     ENVIRONMENT "COUNTER_RELEASE_WORK=${release_work}")
set_tests_properties(${release_tests} PROPERTIES FIXTURES_REQUIRED release_dist
                     RESOURCE_LOCK ${trees_lock})

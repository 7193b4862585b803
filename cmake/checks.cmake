# The checks preset's tree: the package and release suites, each test method a ctest test of its
# own, listed by the suite itself at configure time.
enable_testing()
include(${CMAKE_CURRENT_LIST_DIR}/python_suites.cmake)

set(suites "${PROJECT_SOURCE_DIR}/tests")
# A listing follows edits of the suites and of the lanes' reader they import; a new module of the
# package suite reconfigures too.
file(GLOB package_modules CONFIGURE_DEPENDS "${suites}/packages/*.py")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${package_modules} "${suites}/dist_test.py" "${suites}/suite_support.py"
  "${suites}/binary_headers.py" "${PROJECT_SOURCE_DIR}/tools/lanes.py")

# Every package test reads or rebuilds the shared build trees (build/release, build/win32, ...):
# one at a time, so that none sees a package half rewritten.
set(trees_lock counter_build_trees)
set(release_work "${PROJECT_BINARY_DIR}/release")

# Each test of a suite's module as LABEL/Class.method, labelled LABEL, added to LABEL_tests.
function(counter_suite label module)
  counter_python_tests(${label}_tests ${label}/ ${module} PROPERTIES LABELS ${label} ${ARGN})
  set(${label}_tests ${${label}_tests} PARENT_SCOPE)
endfunction()

# The packages: one setup builds every tree they check (the .deb of each lane, the zip). Each
# module of tests/packages/ is a subject; the readers' own test, ./run-tests' and the layout's
# read no tree, so need no setup.
add_test(NAME packages/setup COMMAND "${Python3_EXECUTABLE}" -m packages.trees --setup
         WORKING_DIRECTORY "${suites}")
set_tests_properties(packages/setup PROPERTIES LABELS packages TIMEOUT 2400
                     FIXTURES_SETUP package_trees RESOURCE_LOCK ${trees_lock})
foreach(subject install deb rpm shipped_elf architecture static zip claims manual_page readme)
  counter_suite(packages packages.${subject}_test FIXTURES_REQUIRED package_trees
                RESOURCE_LOCK ${trees_lock})
endforeach()
counter_suite(packages packages.readers_test)
counter_suite(packages packages.run_tests_test)
counter_suite(packages packages.layout_test)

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
                     LABELS release SKIP_RETURN_CODE ${counter_skipped}
                     ENVIRONMENT "COUNTER_RELEASE_WORK=${release_work}")
set_tests_properties(${release_tests} PROPERTIES FIXTURES_REQUIRED release_dist
                     RESOURCE_LOCK ${trees_lock})

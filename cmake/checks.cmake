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

set(release_work "${PROJECT_BINARY_DIR}/release")

# Each test of a suite's module as LABEL/Class.method, labelled LABEL, added to LABEL_tests.
function(counter_suite label module)
  counter_python_tests(${label}_tests ${label}/ ${module} PROPERTIES LABELS ${label} ${ARGN})
  set(${label}_tests ${${label}_tests} PARENT_SCOPE)
endfunction()

# The packages: one setup builds every tree they check (the .deb of each lane, the zip). Each
# module of tests/packages/ is a subject; the readers' own test, ./run-tests' and the layout's
# read no tree, so need no setup. The others read the trees side by side; those that rebuild them,
# install from them or record an install in them (the install's and the README's commands) run one
# at a time, after every reader of the trees, so that none sees a package half rewritten.
add_test(NAME packages/setup COMMAND "${Python3_EXECUTABLE}" -m packages.trees --setup
         WORKING_DIRECTORY "${suites}")
set_tests_properties(packages/setup PROPERTIES LABELS packages TIMEOUT 2400
                     FIXTURES_SETUP package_trees RESOURCE_LOCK counter_build_trees)
foreach(subject deb rpm shipped_elf architecture static zip claims manual_page)
  counter_suite(packages packages.${subject}_test FIXTURES_REQUIRED package_trees)
endforeach()
set(tree_readers ${packages_tests})
foreach(subject install readme)
  counter_suite(packages packages.${subject}_test FIXTURES_REQUIRED package_trees
                RESOURCE_LOCK counter_build_trees)
endforeach()
list(REMOVE_ITEM packages_tests ${tree_readers})
set(tree_writers ${packages_tests})
counter_suite(packages packages.readers_test)
counter_suite(packages packages.run_tests_test)
counter_suite(packages packages.layout_test)

# The release: one dist build in each of two clones, read by every test side by side, removed
# after; the second clone's is built after the first's, while the unpacked tarball's own run,
# which needs the first alone, goes on beside it. Of this checkout it reads only the Windows
# suites' records, which no package test writes: its test preset runs in a tree of its own,
# beside the package suite.
add_test(NAME release/setup COMMAND "${Python3_EXECUTABLE}" -m dist_test --setup
         WORKING_DIRECTORY "${suites}")
add_test(NAME release/second COMMAND "${Python3_EXECUTABLE}" -m dist_test --second
         WORKING_DIRECTORY "${suites}")
add_test(NAME release/cleanup COMMAND "${Python3_EXECUTABLE}" -m dist_test --cleanup
         WORKING_DIRECTORY "${suites}")
set_tests_properties(release/setup PROPERTIES TIMEOUT 3600 FIXTURES_SETUP release_first)
set_tests_properties(release/second PROPERTIES TIMEOUT 3600 FIXTURES_SETUP release_second
                     FIXTURES_REQUIRED release_first)
set_tests_properties(release/cleanup PROPERTIES FIXTURES_CLEANUP "release_first;release_second")
counter_suite(release dist_test)
set_tests_properties(release/setup release/second release/cleanup ${release_tests} PROPERTIES
                     LABELS release SKIP_RETURN_CODE ${counter_skipped}
                     ENVIRONMENT "COUNTER_RELEASE_WORK=${release_work}")
set(release_both ${release_tests})
list(FILTER release_both EXCLUDE REGEX "^release/TarballTest[.]")
set_tests_properties(${release_tests} PROPERTIES FIXTURES_REQUIRED release_first)
set_tests_properties(${release_both} PROPERTIES FIXTURES_REQUIRED "release_first;release_second")
set_tests_properties(${tree_writers} PROPERTIES DEPENDS "${tree_readers}")

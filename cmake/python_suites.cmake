# The Python suites as ctest tests, a test method each: every suite runs through
# tests/suite_support.py's main, which lists its tests and runs them by name, from tests/, where
# they find the helpers they share.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# What suite_support.main exits with for a skipped test.
set(counter_skipped 77)

# counter_python_tests(VARIABLE PREFIX MODULE [ARGS ...] [PROPERTIES ...]) registers each test
# that `python3 -m MODULE --list` gives (`Class.method [seconds]`, one a line) as
# PREFIXClass.method, run as `python3 -m MODULE ARGS... Class.method`, and appends its name to
# VARIABLE; a test that names its time limit gets it, the others ctest's default.
function(counter_python_tests variable prefix module)
  cmake_parse_arguments(PARSE_ARGV 3 suite "" "" "ARGS;PROPERTIES")
  set(suites "${PROJECT_SOURCE_DIR}/tests")
  # The listing follows edits of the suite and of the runner that lists it.
  string(REPLACE "." "/" file "${module}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${suites}/${file}.py" "${suites}/suite_support.py")
  execute_process(COMMAND "${Python3_EXECUTABLE}" -m ${module} --list
                  WORKING_DIRECTORY "${suites}"
                  OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" listing "${listing}")
  set(names ${${variable}})
  foreach(line IN LISTS listing)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" words "${line}")
    list(GET words 0 test)
    set(name ${prefix}${test})
    if(TEST ${name})
      message(FATAL_ERROR "${module}: ${name} is another module's test already")
    endif()
    add_test(NAME ${name} COMMAND "${Python3_EXECUTABLE}" -m ${module} ${suite_ARGS} ${test}
             WORKING_DIRECTORY "${suites}")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${counter_skipped}
                         ${suite_PROPERTIES})
    list(LENGTH words count)
    if(count GREATER 1)
      list(GET words 1 seconds)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${seconds})
    endif()
    list(APPEND names ${name})
  endforeach()
  set(${variable} ${names} PARENT_SCOPE)
endfunction()

# Configures and builds a preset's tree, whose programs another tree's tests run: only TARGETS of
# it, if given. One such build of a tree at a time: a cross lane's tree and the Windows one each
# build the native suites' tree, and ./run-tests may run their stages at once.
#   cmake -DPRESET=test [-DTARGETS=a;b] -DSOURCE_DIR=... -P this file
file(LOCK "${SOURCE_DIR}/build/${PRESET}.lock" GUARD PROCESS TIMEOUT 3600)
# A build of its own: the make job server of the tree that runs this is not its to join.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
set(targets)
if(TARGETS)
  set(targets --target ${TARGETS})
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --preset "${PRESET}"
                WORKING_DIRECTORY "${SOURCE_DIR}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build --preset "${PRESET}" ${targets}
                WORKING_DIRECTORY "${SOURCE_DIR}" COMMAND_ERROR_IS_FATAL ANY)

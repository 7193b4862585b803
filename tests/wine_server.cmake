# One Wine server, with Wine's services booted, kept up for the prefix while the Windows tests run,
# each its own Wine start: without it every start waits for the services to wind down after the
# last program and boot again. Run as the setup and cleanup of a fixture those tests require:
#   WINEPREFIX=... WINEARCH=... cmake -DWINESERVER=... -DWINEBOOT=... -DACTION=start -P this file
# and -DACTION=stop to end it. Their output is in WINEPREFIX-server.log and -boot.log, beside the prefix.
if(ACTION STREQUAL "stop")
  execute_process(COMMAND "${WINESERVER}" -k RESULT_VARIABLE ended)
  message(STATUS "Wine server for $ENV{WINEPREFIX} ended (${ended})")
  return()
endif()
if(NOT ACTION STREQUAL "start")
  message(FATAL_ERROR "ACTION is \"${ACTION}\", not start or stop")
endif()
if("$ENV{WINEPREFIX}" STREQUAL "")
  message(FATAL_ERROR "WINEPREFIX is not set: the windows and windows-wow64 test presets set it")
endif()
set(LOG "$ENV{WINEPREFIX}-server.log")
set(BOOT_LOG "$ENV{WINEPREFIX}-boot.log")
# A server left running (the one test discovery started, winding down, or a run's that was
# stopped) would not keep on: this one must be ours.
execute_process(COMMAND "${WINESERVER}" -k RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${WINESERVER}" -w RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
# The server and the services it runs outlive this test: their output goes to the log, never to
# ctest's pipe, which ctest would wait on until the timeout.
file(WRITE "${LOG}" "")
# The server needs the prefix's folder; wineboot fills it in.
file(MAKE_DIRECTORY "$ENV{WINEPREFIX}")
execute_process(COMMAND "${WINESERVER}" -p INPUT_FILE /dev/null OUTPUT_FILE "${LOG}"
                ERROR_FILE "${LOG}" RESULT_VARIABLE started)
if(NOT started EQUAL 0)
  message(FATAL_ERROR "wineserver -p for $ENV{WINEPREFIX} failed (${started}): see ${LOG}")
endif()
# Creates the prefix if need be, and boots the services, before any test could.
execute_process(COMMAND "${WINEBOOT}" INPUT_FILE /dev/null OUTPUT_FILE "${BOOT_LOG}"
                ERROR_FILE "${BOOT_LOG}" RESULT_VARIABLE booted)
if(NOT booted EQUAL 0)
  message(FATAL_ERROR "wineboot for $ENV{WINEPREFIX} failed (${booted}): see ${BOOT_LOG}")
endif()
message(STATUS "Wine server for $ENV{WINEPREFIX} up, Wine's services booted")

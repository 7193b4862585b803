# The one moment every artifact carries, so that two builds of one source give the same bytes:
# SOURCE_DATE_EPOCH when set; else the commit's time; else, in an unpacked source tarball, the
# time it carries. Tools run by the build (CPack, the linker, the man page date) get it as
# SOURCE_DATE_EPOCH.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(COUNTER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(DEFINED CACHE{COUNTER_SOURCE_DATE_EPOCH})
  # Handed down by the build this one is nested in.
elseif(EXISTS "${PROJECT_SOURCE_DIR}/.git")
  find_package(Git REQUIRED)
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE COUNTER_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
  file(STRINGS "${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH" COUNTER_SOURCE_DATE_EPOCH LIMIT_COUNT 1)
endif()
if(NOT COUNTER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no source date: \"${COUNTER_SOURCE_DATE_EPOCH}\"")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${COUNTER_SOURCE_DATE_EPOCH}")

# The one moment every artifact of this build tree carries, so that two builds of one source give
# the same bytes: SOURCE_DATE_EPOCH when set; else the commit's time; else, in an unpacked source
# tarball, the time it carries. Resolved once, here, at configure time; every tool this tree runs
# (string(TIMESTAMP), the linker, CPack) and the tests read COUNTER_SOURCE_DATE_EPOCH from it.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date "$ENV{SOURCE_DATE_EPOCH}")
elseif(EXISTS "${PROJECT_SOURCE_DIR}/.git")
  find_package(Git REQUIRED)
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE source_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
  file(STRINGS "${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH" source_date LIMIT_COUNT 1)
endif()
if(NOT source_date MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no source date: \"${source_date}\"")
endif()
set(COUNTER_SOURCE_DATE_EPOCH "${source_date}" CACHE INTERNAL "The time of the source")

set(ENV{SOURCE_DATE_EPOCH} "${COUNTER_SOURCE_DATE_EPOCH}")
# The PE linker stamps counter.exe with SOURCE_DATE_EPOCH; CPack stamps archive members with it.
set(CMAKE_CXX_LINKER_LAUNCHER "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=${COUNTER_SOURCE_DATE_EPOCH})
file(CONFIGURE OUTPUT cpack_project.cmake
     CONTENT "set(ENV{SOURCE_DATE_EPOCH} ${COUNTER_SOURCE_DATE_EPOCH})\n")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack_project.cmake")

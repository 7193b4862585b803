# counter.exe must need no DLL but the system's own, and take nothing from USER32 but
# PeekMessageA. Run as: COUNTER_UNDER_TEST=.../counter.exe cmake -DOBJDUMP=... -P check_imports.cmake
if(NOT EXISTS "$ENV{COUNTER_UNDER_TEST}")
  message(FATAL_ERROR "COUNTER_UNDER_TEST names no counter.exe: \"$ENV{COUNTER_UNDER_TEST}\"")
endif()
execute_process(COMMAND ${OBJDUMP} -p $ENV{COUNTER_UNDER_TEST} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)

string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${dump}")
list(TRANSFORM dlls REPLACE "DLL Name: " "")
list(TRANSFORM dlls TOUPPER)
list(SORT dlls)
if(NOT dlls STREQUAL "KERNEL32.DLL;MSVCRT.DLL;USER32.DLL")
  message(FATAL_ERROR "imports from: ${dlls}")
endif()

# The USER32 block: from its name to the next DLL, or to the end of the import table.
string(REGEX MATCH "DLL Name: USER32.dll[^\n]*\n(.*)" user32 "${dump}")
string(REGEX REPLACE "DLL Name: .*|\n\n.*" "" user32 "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[0-9a-f]+[ \t]+[0-9]+[ \t]+[A-Za-z_][A-Za-z0-9_]*" entries "${user32}")
list(TRANSFORM entries REPLACE ".*[ \t]" "")
if(NOT entries STREQUAL "PeekMessageA")
  message(FATAL_ERROR "USER32 imports: ${entries}")
endif()
message(STATUS "imports from ${dlls}; from USER32 only ${entries}")

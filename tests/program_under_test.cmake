# Which counter.exe the Windows suites run, kept for the release to hold against the zip's: its
# SHA-256 and path, as sha256sum prints them, in DIR/program-under-test-BITS.sha256, BITS being the
# prefix's (32 or 64) that the test preset names. Run as a fixture every Windows test requires:
#   COUNTER_UNDER_TEST=.../counter.exe COUNTER_WINDOWS_BITS=32 cmake -DDIR=... -P this file
set(bits "$ENV{COUNTER_WINDOWS_BITS}")
if(NOT bits MATCHES "^(32|64)$")
  message(FATAL_ERROR "COUNTER_WINDOWS_BITS is \"${bits}\", not 32 or 64: the windows and "
                      "windows-wow64 test presets set it")
endif()
set(record "${DIR}/program-under-test-${bits}.sha256")
# A record left from an earlier run must not stand for this one.
file(REMOVE "${record}")
set(program "$ENV{COUNTER_UNDER_TEST}")
if(NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
  message(FATAL_ERROR "COUNTER_UNDER_TEST names no counter.exe: \"${program}\"")
endif()
file(SHA256 "${program}" sum)
file(WRITE "${record}" "${sum}  ${program}\n")
message(STATUS "${sum}  ${program}")

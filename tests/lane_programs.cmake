# A cross lane's programs, and the native suites' cases that start them. The lane's test preset
# tells the suites where the programs are, their emulator and their machine's facts.

# The harness runs UBSan (Debian's cross tool chains ship its library, and it runs under
# qemu-user; ASan's shadow memory does not): a signed overflow in the loop it compiles from src/
# ends the wrap tests. The shipped program is untouched. A lane whose tool chain has no UBSan
# library has COUNTER_LANE_UBSAN off in its mix-in.
if(COUNTER_LANE_UBSAN)
  add_compile_options(-fsanitize=undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=undefined)
  # armel's libubsan takes its 64-bit atomics from libatomic, which the driver does not add.
  link_libraries(atomic)
endif()
add_subdirectory(harness)

# The native suites, built in their own tree (the shipped program's is built beside it).
set(COUNTER_SUITES_PRESET "" CACHE STRING "The preset of the native tree whose suites run here")
counter_preset_tree(${COUNTER_SUITES_PRESET})

# The native tree's cases, as ctest finds them there; the test preset picks those that start the
# program or the harness.
set(suites ${CMAKE_CURRENT_BINARY_DIR}/native_suites.cmake)
file(WRITE ${suites}
     "include(\"${PROJECT_SOURCE_DIR}/build/${COUNTER_SUITES_PRESET}/tests/CTestTestfile.cmake\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites})

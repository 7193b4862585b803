# Cross build for one of Debian's Linux architectures, the lane COUNTER_LANE of lanes.json: Debian's
# g++-TRIPLET and its sysroot /usr/TRIPLET. Programs of the target run under qemu-user; nothing
# relies on the kernel's binfmt_misc.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COUNTER_LANE)
include(${CMAKE_CURRENT_LIST_DIR}/lanes.cmake)
counter_lane("${COUNTER_LANE}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${COUNTER_LANE_UNAME})

set(CMAKE_C_COMPILER ${COUNTER_LANE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COUNTER_LANE_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${COUNTER_LANE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${COUNTER_LANE_EMULATOR})
# The Debian architecture of the package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${COUNTER_LANE_ARCH})
# The RPM architecture, where an RPM distribution ships this one; CPack would stamp the host's.
if(DEFINED COUNTER_LANE_RPM)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${COUNTER_LANE_RPM})
endif()

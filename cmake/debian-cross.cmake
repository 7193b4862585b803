# Cross build for one of Debian's Linux architectures: Debian's g++-TRIPLET and its sysroot. All it
# takes of the lane comes from the cache variables of the lane's mix-in preset (COUNTER_LANE_*,
# which tools/lanes.py writes). Programs of the target run under qemu-user; nothing relies on the
# kernel's binfmt_misc.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COUNTER_LANE_TRIPLET COUNTER_LANE_SYSROOT
     COUNTER_LANE_UNAME COUNTER_LANE_EMULATOR)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${COUNTER_LANE_UNAME})

set(CMAKE_C_COMPILER ${COUNTER_LANE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COUNTER_LANE_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH ${COUNTER_LANE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How its programs start here: qemu-user with the sysroot named (and its loader, where it has one).
set(CMAKE_CROSSCOMPILING_EMULATOR ${COUNTER_LANE_EMULATOR})
# The Debian architecture of the package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${COUNTER_LANE_ARCH})
# The RPM architecture, where an RPM distribution ships this one; CPack would stamp the host's.
if(COUNTER_LANE_RPM)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${COUNTER_LANE_RPM})
endif()

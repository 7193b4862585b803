# Cross build for Debian's arm64: Debian's g++-aarch64-linux-gnu, and its sysroot
# /usr/aarch64-linux-gnu (libc6-dev-arm64-cross). Programs of this target run under qemu-user, the
# sysroot named on its command line, so that a test hands the program exactly the environment
# it means.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
# The Debian architecture of the package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)

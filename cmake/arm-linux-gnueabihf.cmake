# Cross build for Debian's armhf: Debian's g++-arm-linux-gnueabihf, and its sysroot
# /usr/arm-linux-gnueabihf (libc6-dev-armhf-cross). Programs of this target run under qemu-user, the
# sysroot named on its command line, so that a test hands the program exactly the environment
# it means.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
# The Debian architecture of the package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)

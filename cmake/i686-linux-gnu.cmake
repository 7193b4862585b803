# Cross build for Debian's i386: Debian's g++-i686-linux-gnu, and its sysroot
# /usr/i686-linux-gnu (libc6-dev-i386-cross). Programs of this target run under qemu-user, the
# sysroot named on its command line, so that a test hands the program exactly the environment
# it means.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The program is started by the sysroot's own loader, told where the sysroot's libraries are: left
# to itself it reads the host's /etc/ld.so.cache, which on a machine with i386 packages (Wine's)
# hands it the host's libc, of another glibc build than that loader, and threads then hang.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu
    /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
# The Debian architecture of the package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)

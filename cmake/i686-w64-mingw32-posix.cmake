# The same cross build with the posix thread model, for the test programs: GoogleTest needs
# std::mutex, which the win32 model of this GCC lacks.
include(${CMAKE_CURRENT_LIST_DIR}/i686-w64-mingw32.cmake)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)

# Cross-compiles for macOS 11 on x86_64 with Zig, which carries the SDK's C
# headers and libSystem stubs. Used by scripts/macos-cross-build.sh as a
# check that the macOS paths compile and link; releases are built on a Mac.
#
# LUMIVARDE_CROSS_DEPS: a folder laid out as a prefix (include/, share/cmake/)
# with the few third-party headers the build needs, so that nothing from the
# host's /usr/include, whose glibc headers clash with the SDK's, is seen.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "")

# The SDK comes with the compiler; there is no xcrun to ask for one.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

set(CMAKE_FIND_ROOT_PATH ${LUMIVARDE_CROSS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Try-compiles see the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMIVARDE_CROSS_DEPS)

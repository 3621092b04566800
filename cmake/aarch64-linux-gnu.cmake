# Cross build for Linux on 64-bit ARM with Debian's g++-aarch64-linux-gnu,
# whose libraries and headers (libc6-dev-arm64-cross) live under
# /usr/aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

find_program(TARVEL_AARCH64_CXX aarch64-linux-gnu-g++)
find_program(TARVEL_AARCH64_CC aarch64-linux-gnu-gcc)
if(NOT TARVEL_AARCH64_CXX OR NOT TARVEL_AARCH64_CC)
  message(FATAL_ERROR "aarch64-linux-gnu-g++ not found: the linux-aarch64 library needs the cross compiler "
                      "(apt-get install g++-aarch64-linux-gnu)")
endif()
set(CMAKE_C_COMPILER ${TARVEL_AARCH64_CC})
set(CMAKE_CXX_COMPILER ${TARVEL_AARCH64_CXX})

set(TARVEL_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${TARVEL_AARCH64_SYSROOT})
# Programs (javac, bash) are the build host's; libraries and headers the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the target's programs under user-mode emulation, where installed
# (qemu-user-static), with the cross libraries as their root.
find_program(TARVEL_AARCH64_EMULATOR qemu-aarch64-static)
if(TARVEL_AARCH64_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEL_AARCH64_EMULATOR} -L ${TARVEL_AARCH64_SYSROOT})
endif()

# Cross build for 64-bit little-endian PowerPC with Debian's cross toolchain:
#   g++-powerpc64le-linux-gnu (compilers and binutils) and
#   libc6-dev-ppc64el-cross (the target's C library under /usr/powerpc64le-linux-gnu).
# The binaries it produces run on this machine under user-mode emulation
# (qemu-user), which is how CTest runs the native test suite of this build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)

set(PPC64LE_TRIPLE powerpc64le-linux-gnu)
set(PPC64LE_SYSROOT /usr/${PPC64LE_TRIPLE})

set(CMAKE_C_COMPILER ${PPC64LE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PPC64LE_TRIPLE}-g++)

# Libraries and headers come from the target's tree only, so nothing of the
# host's x86-64 userland can slip into a link; programs (readelf, qemu) are
# the host's.
set(CMAKE_FIND_ROOT_PATH ${PPC64LE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every target program that CMake or CTest runs (test discovery, the tests
# themselves) goes through the emulator. Its root (qemu's -L, the same as
# QEMU_LD_PREFIX) is where the target's dynamic loader and libraries are
# found: the cross C library, or a tree laid over it (cmake/ppc64le_root.sh;
# the ppc64le preset names the one it lays in build/ppc64le/qemu-root). The
# emulated program learns that it is one from TOLVANE_TEST_EMULATOR (qemu's -E
# sets it for the emulated program only), so that a test that meets a limit
# of the emulator can skip and name it (tests/native/emulation.h).
set(PPC64LE_QEMU_ROOT ${PPC64LE_SYSROOT} CACHE PATH "Root of the target's files for qemu-ppc64le")
find_program(PPC64LE_QEMU qemu-ppc64le)
if(PPC64LE_QEMU)
  # Test discovery runs the emulator at build time: a root that is not there
  # would fail every test executable's link step with the loader's message.
  if(NOT EXISTS "${PPC64LE_QEMU_ROOT}/lib")
    message(FATAL_ERROR "no root for qemu-ppc64le in ${PPC64LE_QEMU_ROOT}: lay it with "
                        "cmake/ppc64le_root.sh <build directory> qemu (./build.sh cross-ppc64le does)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PPC64LE_QEMU} -L ${PPC64LE_QEMU_ROOT} -E TOLVANE_TEST_EMULATOR=qemu-ppc64le)
endif()

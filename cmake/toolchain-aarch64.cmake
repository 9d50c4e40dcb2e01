# Cross build for AArch64 Linux with Debian's g++-aarch64-linux-gnu against an
# arm64 sysroot (ci/aarch64_sysroot.sh makes one):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake -DTQ_SYSROOT=DIR
# Programs of the build (tests, the model packer at build time) run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT TQ_SYSROOT)
  set(TQ_SYSROOT "$ENV{TQ_SYSROOT}")
endif()
if(NOT TQ_SYSROOT OR NOT EXISTS "${TQ_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "TQ_SYSROOT must name an arm64 sysroot (ci/aarch64_sysroot.sh DIR)")
endif()
# try_compile projects read this file again and need the sysroot too.
set(ENV{TQ_SYSROOT} "${TQ_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TQ_SYSROOT)

set(CMAKE_SYSROOT "${TQ_SYSROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)

# Libraries, headers and packages only from the sysroot; programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TQ_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${TQ_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TQ_SYSROOT}/usr/share/pkgconfig")

# No binfmt: target programs run through the emulator, which finds the
# target's loader and libraries in the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64-static;-L;${TQ_SYSROOT}")

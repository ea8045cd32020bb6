# Cross-compiles for Linux with Debian's toolchain for one target triplet and
# runs target programs under qemu-user, or, for i686 on an x86-64 kernel, through
# the cross C library's own loader:
#   cmake --toolchain cmake/linux-cross.cmake -DKIV_CROSS_TRIPLE=s390x-linux-gnu ...
# Triplets: aarch64-linux-gnu, arm-linux-gnueabihf, arm-linux-gnueabi, i686-linux-gnu,
# mips64el-linux-gnuabi64, powerpc64le-linux-gnu, riscv64-linux-gnu, s390x-linux-gnu.
if(NOT KIV_CROSS_TRIPLE)
  message(FATAL_ERROR "linux-cross.cmake: set KIV_CROSS_TRIPLE, for example -DKIV_CROSS_TRIPLE=s390x-linux-gnu")
endif()
# try_compile projects read this file again, and need the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_CROSS_TRIPLE KIV_CROSS_SYSROOT)

string(REGEX MATCH "^[^-]+" kiv_cross_cpu "${KIV_CROSS_TRIPLE}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${kiv_cross_cpu})

set(KIV_CROSS_SYSROOT /usr/${KIV_CROSS_TRIPLE} CACHE PATH "Target libraries installed by the cross libc package")

set(CMAKE_C_COMPILER ${KIV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIV_CROSS_TRIPLE}-g++)

# Added to any root path the user gives, such as / for a multiarch system
# where the target's packages put their files under /usr/lib/<triplet>.
list(APPEND CMAKE_FIND_ROOT_PATH ${KIV_CROSS_SYSROOT})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross C library's loader must load that library's libc.so.6 too, not the
# one an installed libc6:<arch> puts in /lib/<triplet>, which the loader
# searches first otherwise: a loader and a libc of two releases hang at fork.
if(kiv_cross_cpu STREQUAL "i686")
  # The x86-64 kernel runs i386 code itself: no emulator, only the target's loader.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIV_CROSS_SYSROOT}/lib/ld-linux.so.2;--library-path;${KIV_CROSS_SYSROOT}/lib)
else()
  set(kiv_qemu ${kiv_cross_cpu})
  if(kiv_cross_cpu STREQUAL "powerpc64le")
    set(kiv_qemu ppc64le)
  endif()
  set(kiv_cross_libraries ${KIV_CROSS_SYSROOT}/lib)
  if(EXISTS ${KIV_CROSS_SYSROOT}/lib64)
    # The mips64el loader lives there, which a second namespace's libc (dlmopen) looks up by name.
    string(APPEND kiv_cross_libraries ":${KIV_CROSS_SYSROOT}/lib64")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${kiv_qemu};-L;${KIV_CROSS_SYSROOT};-E;LD_LIBRARY_PATH=${kiv_cross_libraries})
endif()

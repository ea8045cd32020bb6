# Cross-compiles for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain
# and runs target programs under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KIV_CROSS_TRIPLE aarch64-linux-gnu)
set(KIV_CROSS_SYSROOT /usr/${KIV_CROSS_TRIPLE} CACHE PATH "Target libraries installed by the cross libc package")

set(CMAKE_C_COMPILER ${KIV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIV_CROSS_TRIPLE}-g++)

# Added to any root path the user gives, such as / for a multiarch system
# where arm64 packages put their files under /usr/lib/aarch64-linux-gnu.
list(APPEND CMAKE_FIND_ROOT_PATH ${KIV_CROSS_SYSROOT})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross C library's loader must load that library's libc.so.6 too, not the
# one an installed libc6:arm64 puts in /lib/aarch64-linux-gnu, which the loader
# searches first otherwise: a loader and a libc of two releases hang at fork.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${KIV_CROSS_SYSROOT};-E;LD_LIBRARY_PATH=${KIV_CROSS_SYSROOT}/lib)

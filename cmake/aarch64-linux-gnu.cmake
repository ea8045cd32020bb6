# Cross-compiles for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain
# and runs target programs under qemu-user: the delivered object's build.
set(KIV_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

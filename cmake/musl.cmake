# Builds the library against musl on Debian: musl-gcc (musl-tools) for C and
# for the link, g++ with musl's headers and libstdc++'s for C++.
#   cmake --toolchain cmake/musl.cmake -DKIV_IPC_BUILD_TESTS=OFF ...
# The test suite needs GoogleTest and a C++ runtime built for musl, which
# Debian does not have; tests/musl_hosts.sh runs musl-linked hosts instead.
set(CMAKE_SYSTEM_NAME Linux)
execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE kiv_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE kiv_gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "-gnu$" "-musl" kiv_musl_triplet "${kiv_multiarch}")
set(kiv_musl_specs /usr/lib/${kiv_musl_triplet}/musl-gcc.specs)
if(NOT EXISTS ${kiv_musl_specs})
  message(FATAL_ERROR "musl.cmake: no ${kiv_musl_specs}; install musl-tools (scripts/install-packages.sh musl)")
endif()

set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
# musl's headers replace the system's, so the kernel's are linked in from where
# linux-libc-dev puts them, and nothing else of glibc's.
set(kiv_kernel_headers ${CMAKE_BINARY_DIR}/musl-kernel-headers)
file(MAKE_DIRECTORY ${kiv_kernel_headers})
file(CREATE_LINK /usr/include/linux ${kiv_kernel_headers}/linux SYMBOLIC)
file(CREATE_LINK /usr/include/asm-generic ${kiv_kernel_headers}/asm-generic SYMBOLIC)
file(CREATE_LINK /usr/include/${kiv_multiarch}/asm ${kiv_kernel_headers}/asm SYMBOLIC)
set(CMAKE_C_FLAGS_INIT "-idirafter ${kiv_kernel_headers}")
set(CMAKE_CXX_FLAGS_INIT "-specs ${kiv_musl_specs} -isystem /usr/include/c++/${kiv_gxx_version} \
-isystem /usr/include/${kiv_multiarch}/c++/${kiv_gxx_version} -idirafter ${kiv_kernel_headers} \
-include ${CMAKE_CURRENT_LIST_DIR}/musl/cxx_on_musl.h")
# Executables (the example host, try_compile's checks) link as C, with musl: the
# C++ flags already name its specs, and g++ would add glibc's libstdc++.
set(CMAKE_CXX_LINK_EXECUTABLE "gcc <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

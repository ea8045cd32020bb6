# Fails unless the object exports exactly the two entry points, at the version
# node KIV_IPC_1, and that node, and needs only the C library and the dynamic
# loader at run time. Both tables come from readelf, GNU's or LLVM's: nm's
# forms differ between the two, and LLVM's rejects GNU's options.
#   cmake -DREADELF=... -DLIBRARY=... [-DSANITIZED=ON] -P check_exports.cmake

include(${CMAKE_CURRENT_LIST_DIR}/readelf_symbols.cmake)
kiv_readelf(dynamic -d ${LIBRARY})
# Names with their versions: GNU's readelf shows a version node as KIV_IPC_1,
# LLVM's as KIV_IPC_1@@KIV_IPC_1.
kiv_defined_symbols(symbols --dyn-syms -W ${LIBRARY})
set(exported "")
foreach(symbol IN LISTS symbols)
  string(REPLACE "|" ";" fields "${symbol}")
  list(GET fields 0 type)
  list(GET fields 3 name)
  if(name MATCHES "^([^@]+)@@(.+)$" AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    set(name ${CMAKE_MATCH_1})
  endif()
  list(APPEND exported "${type} ${name}")
endforeach()
list(SORT exported)
set(expected "FUNC kiv_ipc_recv@@KIV_IPC_1;FUNC kiv_ipc_send@@KIV_IPC_1;OBJECT KIV_IPC_1")
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported symbols are [${exported}], expected exactly [${expected}]")
endif()

string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(SANITIZED AND entry MATCHES "\\[lib(asan|ubsan|tsan)\\.so\\.[0-9]+\\]")
    continue()  # a sanitizer build links its runtime
  endif()
  # The C library and its dynamic loader, under each architecture's name for it:
  # ld-linux-x86-64.so.2, ld-linux.so.2 (i386), ld-linux-armhf.so.3, ld64.so.1
  # (s390x), ld64.so.2 (ppc64el), ld.so.1 (mips): where the stack protector's guard
  # is no thread-pointer slot, the library takes __stack_chk_guard from the loader.
  # musl's C library is its loader too, and is named libc.so.
  if(NOT entry MATCHES "\\[(libc\\.so(\\.6)?|ld-linux(-[a-z0-9_]+)*\\.so\\.[0-9]+|ld64\\.so\\.[0-9]+|ld\\.so\\.1)\\]")
    message(FATAL_ERROR "unexpected run-time dependency: ${entry}")
  endif()
endforeach()
if(NOT needed MATCHES "\\[libc\\.so(\\.6)?\\]")
  message(FATAL_ERROR "libc is not among the dependencies: [${needed}] in\n${dynamic}")
endif()
message(STATUS "exports: ${exported}; needs: ${needed}")

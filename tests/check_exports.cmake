# Fails unless the object exports exactly the two entry points, at the version
# node KIV_IPC_1, and that node, and needs only the C library and the dynamic
# loader at run time.
#   cmake -DNM=... -DREADELF=... -DLIBRARY=... [-DSANITIZED=ON] -P check_exports.cmake

# The tools' own words, untranslated: readelf says "Biblioteca compartida" under
# LANGUAGE=es, which a C.UTF-8 LC_ALL (as package builds set) does not override.
set(ENV{LC_ALL} C)
set(ENV{LANGUAGE} "")
execute_process(COMMAND ${NM} -D --defined-only --with-symbol-versions ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_failed)
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE readelf_failed)
if(nm_failed OR readelf_failed)
  message(FATAL_ERROR "cannot inspect ${LIBRARY}")
endif()

string(REGEX MATCHALL "[^\n]+" symbol_lines "${symbols}")
set(exported "")
foreach(line IN LISTS symbol_lines)
  string(REGEX MATCH "^[0-9a-fA-F]+ +(.*)$" matched "${line}")  # the type letter and the name
  list(APPEND exported "${CMAKE_MATCH_1}")
endforeach()
list(SORT exported)
set(expected "A KIV_IPC_1;T kiv_ipc_recv@@KIV_IPC_1;T kiv_ipc_send@@KIV_IPC_1")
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
  if(NOT entry MATCHES "\\[(libc\\.so\\.6|ld-linux(-[a-z0-9_]+)*\\.so\\.[0-9]+|ld64\\.so\\.[0-9]+|ld\\.so\\.1)\\]")
    message(FATAL_ERROR "unexpected run-time dependency: ${entry}")
  endif()
endforeach()
if(NOT needed MATCHES "\\[libc\\.so\\.6\\]")
  message(FATAL_ERROR "libc is not among the dependencies: [${needed}] in\n${dynamic}")
endif()
message(STATUS "exports: ${exported}; needs: ${needed}")

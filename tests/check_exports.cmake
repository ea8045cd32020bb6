# Fails unless the object exports exactly the two entry points, at the version
# node KIV_IPC_1, and that node, and needs only the C library and the dynamic
# loader at run time.
#   cmake -DNM=... -DREADELF=... -DLIBRARY=... [-DSANITIZED=ON] -P check_exports.cmake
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
  if(NOT entry MATCHES "\\[(libc\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)\\]")
    message(FATAL_ERROR "unexpected run-time dependency: ${entry}")
  endif()
endforeach()
if(NOT needed MATCHES "libc\\.so\\.6")
  message(FATAL_ERROR "libc is not among the dependencies: [${needed}]")
endif()
message(STATUS "exports: ${exported}; needs: ${needed}")

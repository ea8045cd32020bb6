# Fails unless the object exports exactly the two entry points, at the version
# node KIV_IPC_1, and that node, and needs only the C library and the dynamic
# loader at run time. Both tables come from readelf, GNU's or LLVM's: nm's
# forms differ between the two, and LLVM's rejects GNU's options.
#   cmake -DREADELF=... -DLIBRARY=... [-DSANITIZED=ON] -P check_exports.cmake

# The tools' own words, untranslated: readelf says "Biblioteca compartida" under
# LANGUAGE=es, which a C.UTF-8 LC_ALL (as package builds set) does not override.
set(ENV{LC_ALL} C)
set(ENV{LANGUAGE} "")
execute_process(COMMAND ${READELF} --dyn-syms -W ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE symbols_failed)
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE dynamic_failed)
if(symbols_failed OR dynamic_failed)
  message(FATAL_ERROR "cannot inspect ${LIBRARY} with ${READELF}")
endif()

# "Num: Value Size Type Bind Vis Ndx Name", Name with its version: GNU's
# readelf shows a version node as KIV_IPC_1, LLVM's as KIV_IPC_1@@KIV_IPC_1.
string(REGEX MATCHALL "[^\n]+" symbol_lines "${symbols}")
set(exported "")
set(rows 0)
foreach(line IN LISTS symbol_lines)
  if(NOT line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9a-fx]+ +([A-Z_]+) +([A-Z_]+) +[A-Z_]+ +([A-Z0-9]+) +([^ ]+)")
    continue()
  endif()
  math(EXPR rows "${rows} + 1")
  set(type ${CMAKE_MATCH_1})
  set(bind ${CMAKE_MATCH_2})
  set(section ${CMAKE_MATCH_3})
  set(name ${CMAKE_MATCH_4})
  if(section STREQUAL "UND" OR bind STREQUAL "LOCAL")
    continue()
  endif()
  if(name MATCHES "^([^@]+)@@(.+)$" AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    set(name ${CMAKE_MATCH_1})
  endif()
  list(APPEND exported "${type} ${name}")
endforeach()
if(rows EQUAL 0)
  message(FATAL_ERROR "no symbol rows read from ${READELF} --dyn-syms:\n${symbols}")
endif()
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

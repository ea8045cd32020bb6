# Fails unless a host linked with the static archive prints exactly the
# expected bytes, succeeds, and needs no libkiv_ipc shared object; and unless
# every symbol the archive defines for the linker, but the two entry points,
# is hidden and in the library's namespace, where no host's name can meet it.
#   cmake -DARCHIVE=... -DPROGRAM=... [-DEMULATOR=...] -DEXPECTED=... -DREADELF=... -P check_static_host.cmake
include(${CMAKE_CURRENT_LIST_DIR}/readelf_symbols.cmake)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} OUTPUT_VARIABLE printed ERROR_VARIABLE errors RESULT_VARIABLE status
                TIMEOUT 20)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${status}: ${errors}")
endif()
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} printed [${printed}], expected [${expected}]")
endif()
kiv_readelf(dynamic -d ${PROGRAM})
if(dynamic MATCHES "libkiv_ipc")
  message(FATAL_ERROR "the host needs the shared object:\n${dynamic}")
endif()

# Each member's symbols.
kiv_defined_symbols(symbols -sW ${ARCHIVE})
set(entry_points "")
set(internal 0)
foreach(symbol IN LISTS symbols)
  string(REPLACE "|" ";" fields "${symbol}")
  list(GET fields 1 binding)
  list(GET fields 2 visibility)
  list(GET fields 3 name)
  if(name MATCHES "^kiv_ipc_(send|recv)$" AND visibility STREQUAL "DEFAULT")
    list(APPEND entry_points ${name})
  elseif(name MATCHES "^_Z[A-Z]*N[KVrO]*3kiv3ipc" AND visibility STREQUAL "HIDDEN")
    math(EXPR internal "${internal} + 1")
  elseif(name MATCHES "^_Z([A-Z]*N?K?(St|9__gnu_cxx)|n[wa]|d[la])" AND binding STREQUAL "WEAK" AND visibility STREQUAL "HIDDEN")
    # The C++ library's inline functions, kept out of line where nothing is
    # optimised: each is the one definition the C++ rules allow a host too.
    continue()
  elseif(name STREQUAL "_ZSt21__glibcxx_assert_failPKciS0_S0_")
    # The C++ library's assertion hook (assertion_hook.cpp), defined under the
    # C++ library's own name and visibility when _GLIBCXX_ASSERTIONS is on.
    continue()
  else()
    message(FATAL_ERROR "the archive defines ${name} (${visibility}) outside the library's namespace or not hidden")
  endif()
endforeach()
list(SORT entry_points)
if(NOT entry_points STREQUAL "kiv_ipc_recv;kiv_ipc_send" OR internal EQUAL 0)
  message(FATAL_ERROR "archive symbols: entry points [${entry_points}], ${internal} internal ones")
endif()
message(STATUS "static host: exact output, no libkiv_ipc among its needs")

# Runs copy_relocated_host, after checking that its executable really holds a
# copy relocation of __libc_single_threaded: without one it is no such host.
#   cmake -DREADELF=... -DHOST=... [-DEMULATOR=program|arg|...] -P check_copy_relocated_host.cmake

set(ENV{LC_ALL} C)  # readelf's own words, untranslated
set(ENV{LANGUAGE} "")
execute_process(COMMAND ${READELF} -rW ${HOST} OUTPUT_VARIABLE relocations RESULT_VARIABLE readelf_failed)
if(readelf_failed)
  message(FATAL_ERROR "cannot read the relocations of ${HOST}")
endif()
if(NOT relocations MATCHES "_COPY[^\n]* __libc_single_threaded")
  message(FATAL_ERROR "${HOST} holds no copy relocation of __libc_single_threaded; its relocations:\n${relocations}")
endif()

string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${HOST} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result TIMEOUT 20)
set(expected_out "Sending 3 bytes on channel: cancelled\n")
set(expected_err "cancelled after the call returned 0\n")
if(NOT result STREQUAL "0" OR NOT out STREQUAL expected_out OR NOT err STREQUAL expected_err)
  message(FATAL_ERROR "the host ended with [${result}], wrote [${out}] to stdout and [${err}] to stderr; "
                      "expected 0, [${expected_out}] and [${expected_err}]")
endif()

# readelf's tables for the checks, GNU's or LLVM's readelf alike, in the C
# locale: its words untranslated (readelf says "Biblioteca compartida" under
# LANGUAGE=es, which a C.UTF-8 LC_ALL, as package builds set, does not override).
set(ENV{LC_ALL} C)
set(ENV{LANGUAGE} "")

# kiv_readelf(VARIABLE ARGUMENT... FILE): readelf's output, or a fatal error.
function(kiv_readelf variable)
  execute_process(COMMAND ${READELF} ${ARGN} OUTPUT_VARIABLE output RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot inspect ${ARGN} with ${READELF}")
  endif()
  set(${variable} "${output}" PARENT_SCOPE)
endfunction()

# kiv_defined_symbols(VARIABLE ARGUMENT... FILE): the rows of the symbol table
# readelf prints ("Num: Value Size Type Bind Vis Ndx Name") that the file
# defines, global or weak, each as "TYPE;BIND;VISIBILITY;NAME" joined by "|".
# A run that finds no row at all is an error: the table was not read.
function(kiv_defined_symbols variable)
  kiv_readelf(table ${ARGN})
  string(REGEX MATCHALL "[^\n]+" lines "${table}")
  set(rows 0)
  set(defined "")
  foreach(line IN LISTS lines)
    # ppc64's ELFv2 adds a field after the visibility: "[<localentry>: 8]".
    if(NOT line MATCHES
       "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9a-fx]+ +([A-Z_]+) +([A-Z_]+) +([A-Z_]+)( +\\[<[a-z]+>: [0-9]+\\])? +([A-Z0-9]+) +([^ ]+)")
      continue()
    endif()
    math(EXPR rows "${rows} + 1")
    if(CMAKE_MATCH_5 STREQUAL "UND" OR CMAKE_MATCH_2 STREQUAL "LOCAL")
      continue()
    endif()
    list(APPEND defined "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_3}|${CMAKE_MATCH_6}")
  endforeach()
  if(rows EQUAL 0)
    message(FATAL_ERROR "no symbol rows read from ${READELF} ${ARGN}:\n${table}")
  endif()
  set(${variable} "${defined}" PARENT_SCOPE)
endfunction()

# Compiles header_dialects.c in each C and C++ dialect a host may use, with
# only -pedantic -Werror and the warnings on, so that neither the build's
# dialect nor a distribution's flags can hide a construct of a later standard.
#   cmake -DC_COMPILER=... -DCXX_COMPILER=... -DINCLUDE_DIR=... -DSOURCE=... -DVERSION=X.Y.Z -P check_header_dialects.cmake
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched "${VERSION}")
if(NOT matched)
  message(FATAL_ERROR "header dialects: no X.Y.Z version given (${VERSION})")
endif()
math(EXPR combined "${CMAKE_MATCH_1} * 10000 + ${CMAKE_MATCH_2} * 100 + ${CMAKE_MATCH_3}")
set(expected -DKIV_EXPECTED_MAJOR=${CMAKE_MATCH_1} -DKIV_EXPECTED_MINOR=${CMAKE_MATCH_2}
  -DKIV_EXPECTED_PATCH=${CMAKE_MATCH_3} -DKIV_EXPECTED_VERSION=${combined})
set(failed "")
foreach(dialect c89 c99 c11 c++98 c++11 c++20)
  if(dialect MATCHES "^c\\+\\+")
    set(compile ${CXX_COMPILER} -x c++)
  else()
    set(compile ${C_COMPILER} -x c)
  endif()
  execute_process(
    COMMAND ${compile} -std=${dialect} -pedantic -Werror -Wall -Wextra -fsyntax-only -I${INCLUDE_DIR} ${expected} ${SOURCE}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    message(STATUS "header dialects: ${dialect}: ok")
  else()
    message("header dialects: ${dialect}: FAILED\n${output}")
    list(APPEND failed ${dialect})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "header dialects: kiv_ipc.h fails as ${failed}")
endif()

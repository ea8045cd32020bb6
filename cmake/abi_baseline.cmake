# Writes the ABI baseline of the built object: the public header's view of it,
# with source paths relative to the project so that the file is the same on
# every machine.
#   cmake -DABIDW=... -DLIBRARY=... -DSOURCE_DIR=... -DBASELINE=... -P abi_baseline.cmake
execute_process(
  COMMAND ${ABIDW} --headers-dir ${SOURCE_DIR}/include --exported-interfaces-only --no-corpus-path --no-comp-dir-path
          --no-show-locs ${LIBRARY}
  OUTPUT_VARIABLE abi
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "abidw failed on ${LIBRARY}")
endif()
string(REPLACE "${SOURCE_DIR}/" "" abi "${abi}")
file(WRITE ${BASELINE} "${abi}")
message(STATUS "ABI baseline written to ${BASELINE}")

# The version lives in CMakeLists.txt; the top entries of CHANGELOG.md and
# debian/changelog must name the same one.
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md upstream REGEX "^## " LIMIT_COUNT 1)
file(STRINGS ${SOURCE_DIR}/debian/changelog debian LIMIT_COUNT 1)
string(REGEX REPLACE "^## ([^ ]+).*" "\\1" upstream "${upstream}")
string(REGEX REPLACE "^[^ ]+ \\(([^-)]+)-[^)]*\\).*" "\\1" debian "${debian}")
if(NOT upstream STREQUAL VERSION OR NOT debian STREQUAL VERSION)
  message(FATAL_ERROR "version ${VERSION} in CMakeLists.txt, ${upstream} in CHANGELOG.md, ${debian} in debian/changelog")
endif()
message(STATUS "version ${VERSION} in all three")

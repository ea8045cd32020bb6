# Install tree with the CMake and pkg-config packages. The Debian packages
# are built from it by debian/rules. The target's names and properties come
# first: a parent project that does not install kiv_ipc still links kiv::ipc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(kiv_ipc PROPERTIES
  EXPORT_NAME ipc
  PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/kiv_ipc.h)
if(BUILD_SHARED_LIBS)
  set_target_properties(kiv_ipc PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
add_library(kiv::ipc ALIAS kiv_ipc)
if(NOT KIV_IPC_INSTALL)
  return()
endif()

install(TARGETS kiv_ipc EXPORT kiv_ipc_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv_ipc)
install(EXPORT kiv_ipc_targets NAMESPACE kiv:: FILE kiv_ipcTargets.cmake DESTINATION ${KIV_CMAKE_DIR})
# The archive's users need the thread library it links as well.
if(BUILD_SHARED_LIBS)
  set(KIV_CONFIG_DEPENDENCIES "")
else()
  set(KIV_CONFIG_DEPENDENCIES "include(CMakeFindDependencyMacro)\nfind_dependency(Threads)\n")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/kiv_ipcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kiv_ipcConfig.cmake INSTALL_DESTINATION ${KIV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kiv_ipcConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kiv_ipcConfig.cmake ${PROJECT_BINARY_DIR}/kiv_ipcConfigVersion.cmake
  DESTINATION ${KIV_CMAKE_DIR})

# A relocatable pkg-config file by default: the prefix is found from where the
# file lies. Under /usr, or with an absolute library directory (as
# distributions' build tools give it), the prefix is named plainly, so that
# pkg-config recognises the system directories and leaves them out of the flags.
option(KIV_IPC_PC_FIXED_PREFIX "Name the install prefix in kiv_ipc.pc instead of finding it from the file's place" OFF)
if(KIV_IPC_PC_FIXED_PREFIX OR CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KIV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KIV_PC_UP "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  set(KIV_PC_PREFIX "\${pcfiledir}/${KIV_PC_UP}")
  string(REGEX REPLACE "/$" "" KIV_PC_PREFIX "${KIV_PC_PREFIX}")
endif()
# A directory as ${prefix}/... when it lies under the prefix, else as its
# absolute path: the install directories may be given either way.
function(kiv_pc_directory variable full_path)
  file(RELATIVE_PATH relative "${CMAKE_INSTALL_PREFIX}" "${full_path}")
  if(relative MATCHES "^\\.\\.(/|$)")
    set(${variable} "${full_path}" PARENT_SCOPE)
  else()
    set(${variable} "\${prefix}/${relative}" PARENT_SCOPE)
  endif()
endfunction()
kiv_pc_directory(KIV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
kiv_pc_directory(KIV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
# What the archive needs beyond itself, for pkg-config --static: the thread
# functions' library where the C library does not hold them (none otherwise).
if(BUILD_SHARED_LIBS)
  set(KIV_PC_LIBS_PRIVATE "")
else()
  set(KIV_PC_LIBS_PRIVATE "Libs.private: ${CMAKE_THREAD_LIBS_INIT}\n")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/kiv_ipc.pc.in ${PROJECT_BINARY_DIR}/kiv_ipc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kiv_ipc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Where the README's links lead from its installed copy: the packaging notes
# and the example hosts, as sources only (nothing a build or test run left in
# the tree).
install(FILES ${PROJECT_SOURCE_DIR}/docs/packaging.md ${PROJECT_SOURCE_DIR}/docs/benchmarks.png
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/example_host.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/hosts DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  REGEX "/(node_modules|__pycache__|\\.pytest_cache|target|build|classes)$" EXCLUDE
  REGEX "/go/(go|host)$" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/man/kiv_ipc_send.3 ${PROJECT_SOURCE_DIR}/man/kiv_ipc_recv.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/man/kiv_ipc.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)

# Install tree, CMake and pkg-config packages, and Debian packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(kiv_ipc PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME ipc
  PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/kiv_ipc.h)
add_library(kiv::ipc ALIAS kiv_ipc)

install(TARGETS kiv_ipc EXPORT kiv_ipc_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv_ipc)
install(EXPORT kiv_ipc_targets NAMESPACE kiv:: FILE kiv_ipcTargets.cmake DESTINATION ${KIV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/kiv_ipcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kiv_ipcConfig.cmake INSTALL_DESTINATION ${KIV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kiv_ipcConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kiv_ipcConfig.cmake ${PROJECT_BINARY_DIR}/kiv_ipcConfigVersion.cmake
  DESTINATION ${KIV_CMAKE_DIR})

# A relocatable pkg-config file: the prefix is found from where the file lies.
file(RELATIVE_PATH KIV_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
set(KIV_PC_PREFIX "\${pcfiledir}/${KIV_PC_UP}")
string(REGEX REPLACE "/$" "" KIV_PC_PREFIX "${KIV_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/kiv_ipc.pc.in ${PROJECT_BINARY_DIR}/kiv_ipc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kiv_ipc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/kiv_ipc_send.3 ${PROJECT_SOURCE_DIR}/man/kiv_ipc_recv.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# Debian packages: amd64 from the native build, arm64 from the cross build.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(KIV_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(KIV_DEB_ARCH amd64)
else()
  set(KIV_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libkiv-ipc)
set(CPACK_PACKAGE_VENDOR "The kiv_ipc developers")
set(CPACK_PACKAGE_CONTACT "The kiv_ipc developers <kiv-ipc@invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KIV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")  # pthread_once moved into libc there
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

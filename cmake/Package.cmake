# Installs what a host application needs to use the library: the shared library and the header
# (installed with the target), a CMake package config so that find_package(ZorvelHidCoreLib)
# gives the imported target ZorvelHidCoreLib::ZorvelHidCoreLib, a pkg-config file, and the
# tool's man page. Both package files are relocatable: they find the prefix from where they lie,
# so `cmake --install build --prefix DIR` yields a usable package in DIR.
include(CMakePackageConfigHelpers)

# The same target name inside this build as in an installed package.
add_library(ZorvelHidCoreLib::ZorvelHidCoreLib ALIAS ZorvelHidCoreLib)

set(ZORVEL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZorvelHidCoreLib)
set(ZORVEL_PACKAGE_BUILD ${PROJECT_BINARY_DIR}/package)

install(EXPORT ZorvelHidCoreLibTargets
  NAMESPACE ZorvelHidCoreLib::
  FILE ZorvelHidCoreLibTargets.cmake
  DESTINATION ${ZORVEL_PACKAGE_DIR} COMPONENT library)

file(WRITE ${ZORVEL_PACKAGE_BUILD}/ZorvelHidCoreLibConfig.cmake.in [=[
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/ZorvelHidCoreLibTargets.cmake")
check_required_components(ZorvelHidCoreLib)
]=])
configure_package_config_file(
  ${ZORVEL_PACKAGE_BUILD}/ZorvelHidCoreLibConfig.cmake.in
  ${ZORVEL_PACKAGE_BUILD}/ZorvelHidCoreLibConfig.cmake
  INSTALL_DESTINATION ${ZORVEL_PACKAGE_DIR})
write_basic_package_version_file(
  ${ZORVEL_PACKAGE_BUILD}/ZorvelHidCoreLibConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${ZORVEL_PACKAGE_BUILD}/ZorvelHidCoreLibConfig.cmake
  ${ZORVEL_PACKAGE_BUILD}/ZorvelHidCoreLibConfigVersion.cmake
  DESTINATION ${ZORVEL_PACKAGE_DIR} COMPONENT library)

# pkg-config: the prefix relative to the .pc file's own directory.
file(RELATIVE_PATH ZORVEL_PC_TO_PREFIX
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZORVEL_PC_TO_PREFIX "${ZORVEL_PC_TO_PREFIX}")
file(CONFIGURE OUTPUT ${ZORVEL_PACKAGE_BUILD}/ZorvelHidCoreLib.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/@ZORVEL_PC_TO_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: ZorvelHidCoreLib
Description: Firmware update and state queries of Bluetooth audio products over USB HID
Version: @PROJECT_VERSION@
Libs: -L${libdir} -lZorvelHidCoreLib
Cflags: -I${includedir}
]=])
install(FILES ${ZORVEL_PACKAGE_BUILD}/ZorvelHidCoreLib.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)

if(ZORVEL_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/zorvel-fota.1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/zorvel-fota.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  # What the man page points to: the package the package-info example reads, and the
  # simulator's README with the simulator.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/examples/headset.pkg
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME simulator.md COMPONENT simulator)
endif()

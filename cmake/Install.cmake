# `cmake --install` puts the shared library (with its SONAME links), the public headers (one
# directory, include/orvex_session; no generated RPC header, none of them needs one), a CMake
# package (find_package(orvex_session), target orvex::orvex_session) and a pkg-config file
# (orvex_session.pc). Both descriptions are relocatable: they find the prefix from where they
# lie, so `cmake --install <build> --prefix <anywhere>` gives a working tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/orvex_session)
set(ORVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvex_session)

target_include_directories(orvex_session PUBLIC $<INSTALL_INTERFACE:${ORVEX_INSTALL_INCLUDEDIR}>)
install(TARGETS orvex_session EXPORT orvex_sessionTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

file(GLOB ORVEX_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/include/*.h)
install(FILES ${ORVEX_PUBLIC_HEADERS} ${ORVEX_VERSION_DIR}/OrvexVersion.h
  DESTINATION ${ORVEX_INSTALL_INCLUDEDIR})

install(EXPORT orvex_sessionTargets
  NAMESPACE orvex::
  DESTINATION ${ORVEX_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/orvex_sessionConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvex_sessionConfig.cmake
  INSTALL_DESTINATION ${ORVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/orvex_sessionConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/orvex_sessionConfig.cmake
  ${PROJECT_BINARY_DIR}/orvex_sessionConfigVersion.cmake
  DESTINATION ${ORVEX_INSTALL_CMAKEDIR})

# The .pc file lies in <libdir>/pkgconfig; the prefix is that many levels up from it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "orvex_session installs with a relative CMAKE_INSTALL_LIBDIR, "
                      "not '${CMAKE_INSTALL_LIBDIR}'")
endif()
file(RELATIVE_PATH ORVEX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ORVEX_PC_TO_PREFIX "${ORVEX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvex_session.pc.in
  ${PROJECT_BINARY_DIR}/orvex_session.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvex_session.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installation: the header, the shared library with its SONAME links, a CMake
# package (find_package(Kestrovin 1.0) gives Kestrovin::kestrovin) and a
# pkg-config file, all relocatable; CPack turns the same files into a .deb.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(kestrovin INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(kestrovin PROPERTIES PUBLIC_HEADER include/kestrovin.h)

install(TARGETS kestrovin EXPORT KestrovinTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(kestrovin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrovin)
install(EXPORT KestrovinTargets NAMESPACE Kestrovin::
  DESTINATION ${kestrovin_cmake_dir})
configure_package_config_file(cmake/KestrovinConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KestrovinConfig.cmake
  INSTALL_DESTINATION ${kestrovin_cmake_dir})
# 1.x callers keep working with any later 1.y.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/KestrovinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/KestrovinConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KestrovinConfigVersion.cmake
  DESTINATION ${kestrovin_cmake_dir})

# The .pc file finds its prefix from its own place (${pcfiledir}), so the
# tree works wherever it is installed, moved or unpacked. An absolute libdir
# can't be expressed that way and is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(kestrovin_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(kestrovin_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH kestrovin_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" kestrovin_pc_up "${kestrovin_pc_up}")
  set(kestrovin_pc_prefix "\${pcfiledir}/${kestrovin_pc_up}")
  set(kestrovin_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(kestrovin_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(kestrovin_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/kestrovin.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrovin.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrovin.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME kestrovin)
set(CPACK_PACKAGE_VENDOR "Kestrovin developers")
set(CPACK_PACKAGE_CONTACT "Kestrovin developers <kestrovin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Emboss filter for uncompressed 24-bit BMP files")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

install(DIRECTORY python/kestrovin DESTINATION lib/python3/dist-packages
  COMPONENT python PATTERN __pycache__ EXCLUDE)

# Installation, in four components that CPack turns into four Debian packages:
#   runtime      libkestrovin.so.1.0.0 and its SONAME link        -> libkestrovin1
#   development  the header, the libkestrovin.so link, a CMake package
#                (find_package(Kestrovin 1.0) gives Kestrovin::kestrovin)
#                and a pkg-config file                             -> libkestrovin-dev
#   program      the kestrovin program, its manual page, the sample -> kestrovin
#   python       the kestrovin Python module                       -> python3-kestrovin
# Every installed path is relative to where it lies, the program's run path
# to the library included, so the tree may be installed under any prefix,
# moved or unpacked.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(kestrovin INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(kestrovin PROPERTIES PUBLIC_HEADER include/kestrovin.h)

install(TARGETS kestrovin EXPORT KestrovinTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(kestrovin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrovin)
install(EXPORT KestrovinTargets NAMESPACE Kestrovin::
  DESTINATION ${kestrovin_cmake_dir} COMPONENT development)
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
  DESTINATION ${kestrovin_cmake_dir} COMPONENT development)

# Two .pc files, one chosen as it is installed. Installed into /usr it names
# its prefix as Debian's own do (prefix=/usr), so pkg-config leaves out
# -I/usr/include and the system's -L. Anywhere else it finds its prefix from
# its own place (${pcfiledir}), so the tree works wherever it is installed,
# moved or unpacked. An absolute libdir or includedir is written as it is.
function(kestrovin_write_pc file relocatable)
  set(kestrovin_pc_prefix /usr)
  if(relocatable AND IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(kestrovin_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  elseif(relocatable)
    file(RELATIVE_PATH up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(kestrovin_pc_prefix "\${pcfiledir}/${up}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    string(TOLOWER ${dir} name)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(kestrovin_pc_${name} "${CMAKE_INSTALL_${dir}}")
    else()
      set(kestrovin_pc_${name} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(cmake/kestrovin.pc.in ${file} @ONLY)
endfunction()
set(kestrovin_pc_dir ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
kestrovin_write_pc(${kestrovin_pc_dir}/relocatable/kestrovin.pc ON)
kestrovin_write_pc(${kestrovin_pc_dir}/system/kestrovin.pc OFF)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(kestrovin_pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(kestrovin_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(kestrovin_pc ${kestrovin_pc_dir}/relocatable/kestrovin.pc)
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(kestrovin_pc ${kestrovin_pc_dir}/system/kestrovin.pc)
  endif()
  file(INSTALL \${kestrovin_pc} DESTINATION \"${kestrovin_pc_destination}\")
  " COMPONENT development)

# The program finds the sample at <exe>/../share/kestrovin/sample.bmp, so the
# data directory keeps that place relative to bin/.
install(TARGETS kestrovin_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# The installed program finds the library from its own place (RUNPATH
# $ORIGIN/../lib/<multiarch>), so an install tree runs wherever it lies.
file(RELATIVE_PATH kestrovin_lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(kestrovin_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${kestrovin_lib_from_bin}")
install(FILES samples/sample.bmp DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrovin
  COMPONENT program)

# The module is pure Python over ctypes: installed as it is, under the path
# Debian's python3 reads for every version (not a versioned site-packages),
# with its subpackages (kestrovin.dask).
install(DIRECTORY python/kestrovin/ DESTINATION lib/python3/dist-packages/kestrovin
  COMPONENT python
  PATTERN __pycache__ EXCLUDE
  PATTERN "*.pyc" EXCLUDE)

# The licence, for an install tree; each package carries it in its copyright
# file instead (CPACK_COMPONENTS_ALL leaves this component out).
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrovin COMPONENT license)

set(kestrovin_packages libkestrovin1 libkestrovin-dev kestrovin python3-kestrovin)
set(kestrovin_components runtime development program python)

if(UNIX)
  # Manual pages and the Debian changelog are installed compressed, as
  # Debian's tools do it: gzip -9, without a name or time stamp inside. The
  # manual page's header gets the version on the way.
  find_program(KESTROVIN_GZIP gzip REQUIRED)
  set(kestrovin_man ${CMAKE_CURRENT_BINARY_DIR}/kestrovin.1.gz)
  set(kestrovin_changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz)
  add_custom_command(OUTPUT ${kestrovin_man}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/tools/kestrovin.1
            -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/kestrovin.1 -DVERSION=${PROJECT_VERSION}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/man_page.cmake
    COMMAND ${KESTROVIN_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/kestrovin.1
    DEPENDS tools/kestrovin.1 cmake/man_page.cmake)
  add_custom_command(OUTPUT ${kestrovin_changelog}
    COMMAND ${KESTROVIN_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog
            > ${kestrovin_changelog}
    DEPENDS cmake/debian/changelog)
  add_custom_target(kestrovin_compressed_docs ALL DEPENDS ${kestrovin_man} ${kestrovin_changelog})
  install(FILES ${kestrovin_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

  # Each package carries the copyright file and the changelog in its own
  # documentation directory. They are installed only when one component is
  # (as CPack does), not by a plain cmake --install.
  foreach(package component IN ZIP_LISTS kestrovin_packages kestrovin_components)
    install(FILES cmake/debian/copyright ${kestrovin_changelog}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()

  # libkestrovin1's shlibs file: any 1.x library satisfies a program linked
  # against 1.0.0. dpkg-shlibdeps reads it for the program's dependency from
  # a package-shaped tree beside the build: DEBIAN/shlibs and the library.
  set(kestrovin_shlibs_root ${CMAKE_CURRENT_BINARY_DIR}/debian/libkestrovin1)
  file(WRITE ${kestrovin_shlibs_root}/DEBIAN/shlibs
    "libkestrovin ${PROJECT_VERSION_MAJOR} libkestrovin1 (>= ${PROJECT_VERSION})\n")
  file(MAKE_DIRECTORY ${kestrovin_shlibs_root}/lib)
  file(WRITE ${kestrovin_shlibs_root}/debian/control "")  # dpkg-shlibdeps wants one
  configure_file(cmake/debian/cpack_project.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/cpack_project.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/debian/cpack_project.cmake)
  add_custom_command(TARGET kestrovin POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestrovin>
            ${kestrovin_shlibs_root}/lib/$<TARGET_SONAME_FILE_NAME:kestrovin>)
endif()

# cpack -G DEB: the four packages, in the Debian way.
set(CPACK_PACKAGE_NAME kestrovin)
set(CPACK_PACKAGE_VENDOR "The Kestrovin developers")
set(CPACK_PACKAGE_CONTACT "Kestrovin developers <kestrovin@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install rules see the packages' own prefix (/usr), under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${kestrovin_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTROVIN_DEBIAN_REVISION})  # cmake/version.cmake
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrovin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The control files get the modes Debian's policy gives them (0755 for the
# maintainer scripts, 0644 for the rest), whatever the sources' modes are: a
# tarball extracted as root keeps its group-writable 0775.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${kestrovin_shlibs_root}/lib)
foreach(package component IN ZIP_LISTS kestrovin_packages kestrovin_components)
  string(TOUPPER ${component} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)  # see cmake/debian/cpack_project.cmake.in
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${kestrovin_shlibs_root}/DEBIAN/shlibs ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "emboss filter for uncompressed 24-bit BMP files - library
Kestrovin embosses an uncompressed 24-bit BMP file: it convolves each colour
channel with a fixed 3x3 kernel, adds 128 and clamps, keeping every byte of
the input that is not a pixel. It uses integer arithmetic only and
writes the result through a temporary file, so a failed call leaves the
output as it was.

This package contains the shared library, which exports one C function.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkestrovin1 (= ${KESTROVIN_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "emboss filter for uncompressed 24-bit BMP files - development files
Kestrovin embosses an uncompressed 24-bit BMP file with a fixed 3x3 kernel,
keeping every byte of the input that is not a pixel.

This package contains the header kestrovin.h, the libkestrovin.so link, a
CMake package (find_package(Kestrovin)) and a pkg-config file.")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "emboss uncompressed 24-bit BMP files from the command line
Kestrovin embosses an uncompressed 24-bit BMP file with a fixed 3x3 kernel,
keeping every byte of the input that is not a pixel.

This package contains the kestrovin program, its manual page and a sample
image.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libkestrovin1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# kestrovin.dask runs with them; the rest of the module without.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-fsspec, python3-paramiko")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/python/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/python/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "emboss uncompressed 24-bit BMP files from Python 3
Kestrovin embosses an uncompressed 24-bit BMP file with a fixed 3x3 kernel,
keeping every byte of the input that is not a pixel.

This package contains the kestrovin module for Python 3 (emboss and
emboss_many), which calls the shared library through ctypes, and
kestrovin.dask (emboss_files, on a Dask cluster).")
include(CPack)

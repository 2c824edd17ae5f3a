# The version is written once, in project(). Whatever repeats it is made from
# it (the program's --version, the .pc file, the CMake package's version file,
# the DLL's version resource, the manual page's header, the packages'
# versions and their shlibs) or, where a file must stand on its own, checked
# against it here:
#   cmake/debian/changelog         its newest entry is the packages' version,
#                                  PROJECT_VERSION-REVISION; the revision is
#                                  read from it
#   python/kestrovin/_version.py   __version__, for the module that runs from
#                                  the tree without a build step (and that
#                                  the wheel and the sdist carry)
#   web/module/package.json        "version", the npm package's
# A release changes project() and adds its changelog entry; configuring
# fails, naming the file, until every copy agrees.
set(kestrovin_changelog_source ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${kestrovin_changelog_source} kestrovin_changelog_top LIMIT_COUNT 1)
if(NOT kestrovin_changelog_top MATCHES "^kestrovin \\((.+)-([^-)]+)\\) ")
  message(FATAL_ERROR "${kestrovin_changelog_source}: no version in its first line")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${kestrovin_changelog_source}: the newest entry is ${CMAKE_MATCH_1}, "
    "project() says ${PROJECT_VERSION}; add an entry for ${PROJECT_VERSION}-1")
endif()
set(KESTROVIN_DEBIAN_REVISION ${CMAKE_MATCH_2})
set(KESTROVIN_DEBIAN_VERSION ${PROJECT_VERSION}-${KESTROVIN_DEBIAN_REVISION})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kestrovin_changelog_source})

foreach(file python/kestrovin/_version.py)
  set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  if(EXISTS ${path})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(STRINGS ${path} lines REGEX "^(__version__|version) *= *[\"']")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[a-z_]+ *= *[\"']([^\"']*)[\"'].*" "\\1" version "${line}")
      if(NOT version STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "${path}: version ${version}, project() says ${PROJECT_VERSION}")
      endif()
    endforeach()
  endif()
endforeach()

set(kestrovin_package_json ${CMAKE_CURRENT_SOURCE_DIR}/web/module/package.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kestrovin_package_json})
file(STRINGS ${kestrovin_package_json} kestrovin_package_version REGEX "^  \"version\": ")
string(REGEX REPLACE "^ *\"version\": \"([^\"]*)\".*" "\\1" kestrovin_package_version
  "${kestrovin_package_version}")
if(NOT kestrovin_package_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${kestrovin_package_json}: version ${kestrovin_package_version}, "
    "project() says ${PROJECT_VERSION}")
endif()

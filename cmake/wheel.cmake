# The Python wheel with the library inside:
#   cmake --build --preset release --target wheel
# writes dist/kestrovin-VERSION-py3-none-linux_<arch>.whl in the build
# directory. python/ is staged with libkestrovin.so.1 copied into the
# package, then python/build_backend.py (the standard library alone, no
# network) packs it; the module loads the copy beside itself first. The
# pure module, for the .deb and `pip install ./python`, is unchanged.
# Linux, native builds: the wheel is tagged for the building machine.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  return()
endif()
set(kestrovin_wheel_stage ${CMAKE_BINARY_DIR}/wheel-stage)
set(kestrovin_wheel_dist ${CMAKE_BINARY_DIR}/dist)
file(GLOB_RECURSE kestrovin_wheel_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/python/kestrovin/*.py)
# Built as part of everything where the tests are, which install it.
if(KESTROVIN_BUILD_TESTS)
  set(kestrovin_wheel_all ALL)
endif()
add_custom_target(wheel ${kestrovin_wheel_all}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${kestrovin_wheel_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kestrovin_wheel_stage} ${kestrovin_wheel_dist}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/python/kestrovin
          ${kestrovin_wheel_stage}/kestrovin
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/python/pyproject.toml
          ${CMAKE_CURRENT_SOURCE_DIR}/python/build_backend.py ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
          ${kestrovin_wheel_stage}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestrovin>
          ${kestrovin_wheel_stage}/kestrovin/libkestrovin.so.1
  COMMAND ${Python3_EXECUTABLE} -B -c
          "import sys; sys.path.insert(0, sys.argv[1]); import build_backend; print(build_backend.build_wheel(sys.argv[2]))"
          ${kestrovin_wheel_stage} ${kestrovin_wheel_dist}
  DEPENDS kestrovin ${kestrovin_wheel_sources}
  COMMENT "Packing the Python wheel with the library inside into ${kestrovin_wheel_dist}"
  VERBATIM)

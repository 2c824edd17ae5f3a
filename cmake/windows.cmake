# The Windows DLL: kestrovin.dll, exporting Kestrovin alone at ordinal 1
# through a .def file, with a version resource.
set(KESTROVIN_BUILD_NUMBER 1 CACHE STRING "The fourth part of the DLL's version")

configure_file(src/api/kestrovin.rc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrovin.rc @ONLY)
target_sources(kestrovin PRIVATE src/api/kestrovin.def ${CMAKE_CURRENT_BINARY_DIR}/kestrovin.rc)
set_target_properties(kestrovin PROPERTIES PREFIX "" RUNTIME_OUTPUT_NAME kestrovin)

# The DLL and the programs carry their C++ and thread runtimes inside, so
# they need nothing beyond the system's DLLs; and they share one directory
# so that the programs find kestrovin.dll.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
foreach(target kestrovin kestrovin_cli)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endforeach()
link_libraries(-static)
target_link_options(kestrovin PRIVATE -static -Wl,--no-undefined)
target_link_options(kestrovin_cli PRIVATE -static)
# The tests link the static library: no DLL import for them.
target_compile_definitions(kestrovin_core INTERFACE KESTROVIN_STATIC)
# The program reads its paths from the wide command line.
target_link_libraries(kestrovin_cli_parts PUBLIC shell32)

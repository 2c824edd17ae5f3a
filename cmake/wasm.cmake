# WebAssembly (emscripten): the same sources as a static library, linked
# into two JavaScript modules that export Kestrovin alone, one with the
# portable rows and one with the SSE2 row function compiled to SIMD128
# through emscripten's SSE2 headers. An engine without SIMD128 refuses the
# second module whole, so the page picks one before loading it. Nothing is
# installed, there is no SONAME, and no thread: without -pthread thread
# creation fails and the writes stay on the caller's thread.
#   emcmake cmake --preset wasm && cmake --build --preset wasm
# builds build/wasm/site/, the page and the module, for any static server.

# The portable build is kestrovin_objects as defined; the SIMD one compiles
# the same list again with the SSE2 rows added.
get_target_property(kestrovin_wasm_sources kestrovin_objects SOURCES)
add_library(kestrovin_simd_objects OBJECT ${kestrovin_wasm_sources} src/filter/emboss_sse2.cpp)
target_include_directories(kestrovin_simd_objects
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_options(kestrovin_simd_objects PRIVATE ${kestrovin_warnings}
  -fno-exceptions -fno-rtti -msimd128 -msse2)
target_compile_definitions(kestrovin_simd_objects PRIVATE KESTROVIN_BUILDING
  KESTROVIN_SIMD128_ROWS)

add_library(kestrovin_core STATIC $<TARGET_OBJECTS:kestrovin_objects>)
add_library(kestrovin_simd_core STATIC $<TARGET_OBJECTS:kestrovin_simd_objects>)
foreach(core kestrovin_core kestrovin_simd_core)
  target_include_directories(${core}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
endforeach()

# The module: an ES module factory (createKestrovinWasm) for the browser, a
# worker and node, with the in-memory file system and a heap that grows.
# No entry point: the caller runs Kestrovin, as often as it likes.
set(kestrovin_wasm_link_options
  --no-entry
  -sMODULARIZE=1
  -sEXPORT_ES6=1
  -sEXPORT_NAME=createKestrovinWasm
  -sENVIRONMENT=web,worker
  -sEXPORTED_FUNCTIONS=_Kestrovin,_malloc,_free
  -sEXPORTED_RUNTIME_METHODS=FS,stringToUTF32,lengthBytesUTF32
  -sALLOW_MEMORY_GROWTH=1
  -sMAXIMUM_MEMORY=4GB
  -sFILESYSTEM=1
  -sEXIT_RUNTIME=0
  -sSUPPORT_LONGJMP=0
  -sDYNAMIC_EXECUTION=0
  --post-js ${CMAKE_CURRENT_SOURCE_DIR}/web/glue/file_storage.js)

set(kestrovin_site ${CMAKE_BINARY_DIR}/site)
set(kestrovin_site_files)
foreach(flavour portable simd)
  if(flavour STREQUAL "simd")
    set(objects kestrovin_simd_objects)
  else()
    set(objects kestrovin_objects)
  endif()
  add_executable(kestrovin_wasm_${flavour} $<TARGET_OBJECTS:${objects}>)
  target_link_options(kestrovin_wasm_${flavour} PRIVATE ${kestrovin_wasm_link_options})
  set_target_properties(kestrovin_wasm_${flavour} PROPERTIES
    OUTPUT_NAME kestrovin-${flavour} SUFFIX .js
    RUNTIME_OUTPUT_DIRECTORY ${kestrovin_site}/module
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/glue/file_storage.js)
endforeach()

# The page and the package beside the built modules, so that build/wasm/site
# serves as it is.
file(GLOB kestrovin_web_files RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/web
  CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/*.html ${CMAKE_CURRENT_SOURCE_DIR}/web/*.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/*.css ${CMAKE_CURRENT_SOURCE_DIR}/web/module/*)
foreach(file ${kestrovin_web_files})
  add_custom_command(OUTPUT ${kestrovin_site}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/web/${file} ${kestrovin_site}/${file}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/${file})
  list(APPEND kestrovin_site_files ${kestrovin_site}/${file})
endforeach()
# The licence the package's "license" names goes inside it.
add_custom_command(OUTPUT ${kestrovin_site}/module/LICENSE
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${kestrovin_site}/module/LICENSE
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
list(APPEND kestrovin_site_files ${kestrovin_site}/module/LICENSE)
add_custom_target(kestrovin_site ALL DEPENDS ${kestrovin_site_files})

# The npm package: `cmake --build --preset wasm --target npm-pack` writes
# dist/kestrovin-wasm-VERSION.tgz from the built module folder (the source
# folder web/module refuses to be packed: it lacks the modules).
find_program(KESTROVIN_NPM npm)
if(KESTROVIN_NPM)
  set(kestrovin_npm_tarball ${CMAKE_BINARY_DIR}/dist/kestrovin-wasm-${PROJECT_VERSION}.tgz)
  add_custom_command(OUTPUT ${kestrovin_npm_tarball}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/dist
    COMMAND ${KESTROVIN_NPM} pack ${kestrovin_site}/module --pack-destination ${CMAKE_BINARY_DIR}/dist
            --loglevel=error --silent
    DEPENDS kestrovin_site kestrovin_wasm_portable kestrovin_wasm_simd ${kestrovin_site_files}
    COMMENT "Packing ${kestrovin_npm_tarball}"
    VERBATIM)
  add_custom_target(npm-pack DEPENDS ${kestrovin_npm_tarball})
endif()

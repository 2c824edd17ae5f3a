# What the other platforms need: the Windows DLL's exports and version
# resource, its own output file, and large-file offsets on 32-bit Linux.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # stat and fopen must work for inputs past 2 GiB on a 32-bit C library.
  target_compile_definitions(kestrovin_objects PRIVATE _FILE_OFFSET_BITS=64)
endif()

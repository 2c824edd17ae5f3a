# What the other platforms need: the Windows DLL's exports and version
# resource, its own output file, and large-file calls on 32-bit Linux.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # A 32-bit C library's stat, fopen and readdir fail (EOVERFLOW) on a file
  # past 2 GiB or a 64-bit inode number unless they are the 64-bit calls.
  target_compile_definitions(kestrovin_objects PRIVATE _FILE_OFFSET_BITS=64)
  add_compile_definitions(_FILE_OFFSET_BITS=64)  # the targets defined below
endif()

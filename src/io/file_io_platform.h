// What file_io.cpp needs from the platform; file_io_posix.cpp and
// file_io_win32.cpp each supply it with the other calls of io/file_io.h.
#ifndef KESTROVIN_IO_FILE_IO_PLATFORM_H
#define KESTROVIN_IO_FILE_IO_PLATFORM_H

#include <stddef.h>

namespace kestrovin {

// One read or write system call: the count moved, 0 at the end of the file,
// or -1 with errno set. `size` is at most 1 GiB.
long ReadSome(int fd, void* data, size_t size);
long WriteSome(int fd, const void* data, size_t size);

}  // namespace kestrovin

#endif  // KESTROVIN_IO_FILE_IO_PLATFORM_H

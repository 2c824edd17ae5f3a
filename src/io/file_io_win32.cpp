// Descriptors on Windows: the C runtime's, over the system's handles.
#include <errno.h>
#include <fcntl.h>
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include "io/file_io.h"
#include "io/file_io_platform.h"

namespace kestrovin {

long ReadSome(int fd, void* data, size_t size) {
  // The cast to unsigned loses nothing, since callers ask for at most 1 GiB.
  return _read(fd, data, static_cast<unsigned>(size));
}
long WriteSome(int fd, const void* data, size_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}

// Without _O_BINARY the runtime would turn CR LF into LF and take a Ctrl-Z byte for the end of the
// file.
int OpenInputFile(const PathChar* path) { return _wopen(path, _O_RDONLY | _O_BINARY); }

bool RegularFileSize(int fd, uint64_t* size) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER length;
  // The type is checked first, so a pipe or console is turned away before its size is asked for.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &length)) return false;
  *size = static_cast<uint64_t>(length.QuadPart);
  return true;
}

bool CloseFile(int fd) { return _close(fd) == 0; }

bool SeveralProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
  // Subtracting 1 flips the lowest set bit and those below it: 6 & 5 is 4, so several; 4 & 3 is 0,
  // so one.
  return (process & (process - 1)) != 0;  // more than one bit set
}

}  // namespace kestrovin

#include "io/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace kestrovin {
namespace {

// The most one system call is asked to move: Windows counts in unsigned int,
// and some systems fail transfers of 2 GiB or more.
constexpr size_t kMaxTransfer = size_t(1) << 30;

#if defined(_WIN32)
long ReadSome(int fd, void* data, size_t size) {
  return _read(fd, data, static_cast<unsigned>(size));
}
long WriteSome(int fd, const void* data, size_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}
#else
long ReadSome(int fd, void* data, size_t size) { return read(fd, data, size); }
long WriteSome(int fd, const void* data, size_t size) { return write(fd, data, size); }
#endif

}  // namespace

#if defined(_WIN32)
int OpenInputFile(const PathChar* path) { return _wopen(path, _O_RDONLY | _O_BINARY); }

bool RegularFileSize(int fd, uint64_t* size) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER length;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &length)) return false;
  *size = static_cast<uint64_t>(length.QuadPart);
  return true;
}

bool CloseFile(int fd) { return _close(fd) == 0; }

bool SeveralProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
  return (process & (process - 1)) != 0;  // more than one bit set
}
#else
int OpenInputFile(const PathChar* path) { return open(path, O_RDONLY | O_CLOEXEC); }

bool RegularFileSize(int fd, uint64_t* size) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

// A failed close still releases the descriptor on Linux, so it is never
// retried: the number may already belong to another thread's file.
bool CloseFile(int fd) { return close(fd) == 0; }

bool SeveralProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
  return sysconf(_SC_NPROCESSORS_ONLN) > 1;
}
#endif

size_t ReadFull(int fd, void* data, size_t size, bool* failed) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  *failed = false;
  while (done < size) {
    const size_t ask = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    const long got = ReadSome(fd, bytes + done, ask);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      *failed = true;
      break;
    }
  }
  return done;
}

bool WriteFull(int fd, const void* data, size_t size, size_t* written) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t ask = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    const long put = WriteSome(fd, bytes + done, ask);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // an error, or a write that moved nothing and would again
    }
  }
  *written = done;
  return done == size;
}

}  // namespace kestrovin

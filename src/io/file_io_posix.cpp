// Descriptors on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_io.h"
#include "io/file_io_platform.h"

namespace kestrovin {

long ReadSome(int fd, void* data, size_t size) { return read(fd, data, size); }
long WriteSome(int fd, const void* data, size_t size) { return write(fd, data, size); }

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
#if defined(__linux__)  // the affinity mask, where the system has one
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
  return sysconf(_SC_NPROCESSORS_ONLN) > 1;
}

}  // namespace kestrovin

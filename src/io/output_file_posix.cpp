// The output file on POSIX systems: symbolic links followed, the replaced
// file's owner, group and mode carried over.
#include "io/output_file_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kestrovin {
namespace {

char* CopyString(const char* text, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// The directory part of `path` with its trailing slash ("dir/"), or "" for a
// name in the current directory.
size_t DirectoryLength(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Follows symbolic links until `path` names no link, so that the link stays
// and the file it points to is replaced. A name that doesn't exist (a new
// output or a dangling link's target) ends the walk. Returns a heap string.
char* FollowSymlinks(const char* path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows before ELOOP
  char* current = CopyString(path, strlen(path));
  for (int hops = 0; current != nullptr; ++hops) {
    struct stat info;
    if (lstat(current, &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    if (hops == kMaxLinks) break;
    // st_size is the target's length, except on file systems that report 0.
    const size_t capacity =
        info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : PATH_MAX;
    char* target = static_cast<char*>(malloc(capacity));
    if (target == nullptr) break;
    const ssize_t length = readlink(current, target, capacity);
    if (length <= 0 || static_cast<size_t>(length) >= capacity) {
      free(target);
      break;
    }
    // A relative target is relative to the directory holding the link.
    const size_t directory = target[0] == '/' ? 0 : DirectoryLength(current);
    char* next = static_cast<char*>(malloc(directory + static_cast<size_t>(length) + 1));
    if (next != nullptr) {
      memcpy(next, current, directory);
      memcpy(next + directory, target, static_cast<size_t>(length));
      next[directory + static_cast<size_t>(length)] = '\0';
    }
    free(target);
    free(current);
    current = next;
  }
  free(current);
  return nullptr;
}

// Creates a new file beside `finalPath` with O_EXCL and mode 0666, so the
// umask (and any default ACL) applies just as when fopen creates a file.
int CreateTemporaryFile(const char* finalPath, char** tempPath) {
  static const char kPrefix[] = ".kestrovin-";
  static const char kSuffix[] = ".tmp";
  const size_t directory = DirectoryLength(finalPath);
  const size_t capacity = directory + sizeof kPrefix + 32 + sizeof kSuffix;
  char* name = static_cast<char*>(malloc(capacity));
  if (name == nullptr) return -1;
  memcpy(name, finalPath, directory);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seed = (static_cast<uint64_t>(getpid()) << 32) ^
                  static_cast<uint64_t>(now.tv_nsec) ^
                  reinterpret_cast<uintptr_t>(&now);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    snprintf(name + directory, capacity - directory, "%s%016llx%s", kPrefix,
             static_cast<unsigned long long>(seed), kSuffix);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *tempPath = name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  free(name);
  return -1;
}

// What fopen(path, "wb") does, for a FIFO or a device.
int OpenInPlace(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Gives the new file the replaced one's owner, group and permission bits,
// as far as this process may. Owner first: changing it can clear set-id bits.
bool CopyOwnershipAndMode(int fd, const struct stat& original) {
  if (fchown(fd, original.st_uid, original.st_gid) != 0)
    (void)fchown(fd, static_cast<uid_t>(-1), original.st_gid);
  return fchmod(fd, original.st_mode & 07777) == 0;
}

}  // namespace

bool OpenOutputStream(const char* path, OutputFile* output) {
  if (path[0] == '\0') return false;  // names no file, as fopen finds

  // A FIFO or a device can't be replaced; it is written as "wb" would. The
  // kernel resolves the path here, so a link it alone can follow, such as
  // /dev/stdout onto a pipe, reaches what it names.
  struct stat existing;
  if (stat(path, &existing) == 0 && !S_ISREG(existing.st_mode)) {
    output->finalPath = CopyString(path, strlen(path));
    if (output->finalPath == nullptr) return false;
    output->fd = OpenInPlace(path);
    return output->fd >= 0;
  }

  output->finalPath = FollowSymlinks(path);
  if (output->finalPath == nullptr) return false;
  const bool exists = stat(output->finalPath, &existing) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && !S_ISREG(existing.st_mode)) {
    // Changed under us since the first look: still written in place.
    output->fd = OpenInPlace(output->finalPath);
    return output->fd >= 0;
  }
  if (exists) {
    // Refuse what fopen would refuse (no write permission, a read-only file
    // system, a running executable). Opening without O_TRUNC changes nothing.
    const int probe = open(output->finalPath, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return false;
    close(probe);
  }

  const int fd = CreateTemporaryFile(output->finalPath, &output->tempPath);
  if (fd < 0) return false;
  output->replacing = exists;
  if (exists && !CopyOwnershipAndMode(fd, existing)) {
    close(fd);
    return false;
  }
  output->fd = fd;
  return true;
}

void ReserveFileSpace(int fd, uint64_t size) {
#if defined(__linux__)
  // KEEP_SIZE: the length still grows only with what is written, so a
  // reservation larger than the output changes no byte of it.
  (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
#elif defined(__EMSCRIPTEN__)
  // The in-memory file system grows a file by an eighth at a time, copying
  // it whole each time. It has no KEEP_SIZE, so the length becomes `size`
  // at once: the caller reserves exactly what a complete output holds, and
  // an incomplete one is removed.
  (void)posix_fallocate(fd, 0, static_cast<off_t>(size));
#else
  (void)fd;
  (void)size;
#endif
}

bool SyncFileToDisk(int fd) { return fdatasync(fd) == 0; }

bool MoveIntoPlace(const char* temporary, const char* target) {
  return rename(temporary, target) == 0;
}

void RemoveFile(const char* path) { unlink(path); }

}  // namespace kestrovin

// The output file on POSIX systems: symbolic links followed, the replaced
// file's owner, group and mode carried over. On Linux the new file has no
// name while it is written (O_TMPFILE): if the process dies, the kernel frees
// it and nothing is left. Where that can't be had, it is a named temporary
// file, removed on failure.
#include "io/output_file_platform.h"

#include "io/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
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

constexpr char kPrefix[] = ".kestrovin-";
constexpr char kSuffix[] = ".tmp";
constexpr size_t kNameLength = sizeof kPrefix - 1 + 16 + sizeof kSuffix;  // with its NUL

// Room for a temporary name beside `finalPath`, its directory part copied in.
char* TemporaryNameBuffer(const char* finalPath) {
  const size_t directory = DirectoryLength(finalPath);
  char* name = static_cast<char*>(malloc(directory + kNameLength));
  if (name != nullptr) memcpy(name, finalPath, directory);
  return name;
}

uint64_t NameSeed() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
         reinterpret_cast<uintptr_t>(&now);
}

// Puts the next candidate name after the directory part of `name`.
void NextTemporaryName(char* name, size_t directory, uint64_t* seed) {
  *seed = *seed * 6364136223846793005u + 1442695040888963407u;
  snprintf(name + directory, kNameLength, "%s%016llx%s", kPrefix,
           static_cast<unsigned long long>(*seed), kSuffix);
}

// Creates a new file under a fresh name in `name`'s directory, with O_EXCL
// and mode 0666, so the umask (and any default ACL) applies just as when
// fopen creates a file.
int CreateTemporaryFile(char* name, size_t directory) {
  uint64_t seed = NameSeed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    NextTemporaryName(name, directory, &seed);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The name through which the kernel reaches an open file. linkat can name
// an unnamed file from there, or from the descriptor itself with
// AT_EMPTY_PATH, which needs a privilege most processes lack.
void ProcPath(int fd, char (&path)[32]) { snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }

// A new file with no name in the directory held in `directoryName` (its
// first `directory` bytes), with the mode and the ACL a created file gets.
// -1 where the kernel or the file system has no such files (EISDIR,
// EOPNOTSUPP, EINVAL...), or where it couldn't be named afterwards because
// /proc isn't there: the caller then makes a named file, which fails the
// same way where the directory itself is the reason.
int CreateUnnamedFile(char* directoryName, size_t directory) {
#if defined(O_TMPFILE)
  const char saved = directoryName[directory];
  directoryName[directory] = '\0';
  const int fd = open(directory == 0 ? "." : directoryName, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  directoryName[directory] = saved;
  if (fd < 0) return -1;
  char path[32];
  ProcPath(fd, path);
  struct stat viaProc, direct;
  if (stat(path, &viaProc) == 0 && fstat(fd, &direct) == 0 && viaProc.st_ino == direct.st_ino &&
      viaProc.st_dev == direct.st_dev)
    return fd;
  close(fd);
#else
  (void)directoryName;
  (void)directory;
#endif
  return -1;
}

int LinkUnnamedFile(int fd, const char* name) {
  char path[32];
  ProcPath(fd, path);
  return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// Gives the unnamed file a fresh temporary name beside the output.
bool LinkUnderTemporaryName(OutputFile* output) {
  const size_t directory = DirectoryLength(output->finalPath);
  uint64_t seed = NameSeed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    NextTemporaryName(output->tempPath, directory, &seed);
    if (LinkUnnamedFile(output->fd, output->tempPath) == 0) {
      output->tempExists = true;
      output->unnamed = false;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Holds off every signal that can be held off, on this thread alone, so
// that an interrupt or a kill request can't end the process between the
// two steps that replace the output; one that comes meanwhile is delivered
// as soon as the mask is restored. Nothing process-wide changes.
bool HoldSignals(sigset_t* saved) {
  sigset_t all;
  sigfillset(&all);
  return pthread_sigmask(SIG_BLOCK, &all, saved) == 0;
}

void RestoreSignals(bool held, const sigset_t& saved) {
  if (held) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

bool CloseOutput(OutputFile* output) {
  const int fd = output->fd;
  output->fd = -1;
  return CloseFile(fd);
}

// The complete file, with a temporary name, takes the output's.
bool RenameOverOutput(OutputFile* output) {
  if (rename(output->tempPath, output->finalPath) != 0) return false;
  output->tempExists = false;
  return true;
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

  // One look at the name itself settles the usual cases: nothing there (a
  // new output), a regular file, or a FIFO or a device. Only a symbolic
  // link needs more.
  struct stat existing;
  bool exists = lstat(path, &existing) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && S_ISLNK(existing.st_mode)) {
    // The kernel resolves the link here, so that one it alone can follow,
    // such as /dev/stdout onto a pipe, reaches what it names.
    exists = stat(path, &existing) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && !S_ISREG(existing.st_mode)) {
      output->finalPath = CopyString(path, strlen(path));
      if (output->finalPath == nullptr) return false;
      output->fd = OpenInPlace(path);
      return output->fd >= 0;
    }
    // A regular file or a dangling link: the file at the end of the links
    // is replaced, or made, and the links stay.
    output->finalPath = FollowSymlinks(path);
    if (output->finalPath == nullptr) return false;
    exists = stat(output->finalPath, &existing) == 0;
    if (!exists && errno != ENOENT) return false;
  } else {
    output->finalPath = CopyString(path, strlen(path));
    if (output->finalPath == nullptr) return false;
  }
  // A FIFO or a device can't be replaced; it is written as "wb" would. A
  // name that changes after this look is met by the commit: a name taken
  // meanwhile is replaced, and a folder refuses the rename.
  if (exists && !S_ISREG(existing.st_mode)) {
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

  output->tempPath = TemporaryNameBuffer(output->finalPath);
  if (output->tempPath == nullptr) return false;
  const size_t directory = DirectoryLength(output->finalPath);
  output->fd = CreateUnnamedFile(output->tempPath, directory);
  output->unnamed = output->fd >= 0;
  if (!output->unnamed) {
    output->fd = CreateTemporaryFile(output->tempPath, directory);
    if (output->fd < 0) return false;
    output->tempExists = true;
  }
  output->replacing = exists;
  return !exists || CopyOwnershipAndMode(output->fd, existing);
}

void ReserveFileSpace(int fd, uint64_t size) {
#if defined(__linux__)
  // KEEP_SIZE: the length still grows only with what is written, so a
  // reservation larger than the output changes no byte of it. A file of a
  // few blocks gets them from its writes as fast as from a reservation,
  // which is then one more system call (docs/benchmarks.md).
  constexpr uint64_t kSmallestReservation = 64 * 1024;
  if (size < kSmallestReservation) return;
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

bool PutFileInPlace(OutputFile* output) {
  if (!output->unnamed) return CloseOutput(output) && RenameOverOutput(output);
  if (!output->replacing) {
    // A new output is named in one step: the name appears with the whole
    // file in it, or not at all.
    if (LinkUnnamedFile(output->fd, output->finalPath) == 0) {
      output->unnamed = false;
      if (CloseOutput(output)) return true;
      unlink(output->finalPath);  // a moment ago the name was free: it is ours
      return false;
    }
    if (errno != EEXIST) return false;
    // The name appeared while the file was written: it is replaced like any
    // other file, with the data on disk first.
    output->replacing = true;
    if (!SyncFileToDisk(output->fd)) return false;
  }
  // No call replaces a name with an unnamed file: it is named beside the
  // output, then renamed over it. Only a SIGKILL between the two can leave
  // the whole new file under its temporary name.
  sigset_t saved;
  const bool held = HoldSignals(&saved);
  const bool placed =
      LinkUnderTemporaryName(output) && CloseOutput(output) && RenameOverOutput(output);
  RestoreSignals(held, saved);
  return placed;
}

void RemoveFile(const char* path) { unlink(path); }

}  // namespace kestrovin

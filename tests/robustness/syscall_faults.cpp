// Interposes the C library's file and thread calls for the robustness tests.
// Each forwards to the next definition (the C library's, or a sanitizer's
// interceptor), unless a test has armed a fault for it.
#include "syscall_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

// Built with 64-bit file offsets (as everything here is), the headers already
// name open and fallocate open64 and fallocate64: the definitions below then
// are those.
#if defined(__USE_FILE_OFFSET64)
#define KESTROVIN_OFFSETS_RENAMED 1
#else
#define KESTROVIN_OFFSETS_RENAMED 0
#endif

namespace kestrovin_test {
namespace {

constexpr int kKinds = static_cast<int>(Syscall::kCount);
std::atomic<long> counts[kKinds];
std::atomic<int> armedKind{-1};
std::atomic<long> armedAt{0};
std::atomic<int> armedError{0};
std::atomic<bool> reached{false};
std::atomic<bool> chopping{false};
std::atomic<long> transfers{0};

// Counts one call of `kind`; true when it is the one to fail (errno set).
bool Fails(Syscall kind) {
  const int k = static_cast<int>(kind);
  const long number = ++counts[k];
  if (armedKind.load() != k || number != armedAt.load() || reached.load()) return false;
  reached = true;
  errno = armedError.load();
  return true;
}

// The next definition of each interposed call, looked up once while the
// program starts, so that no lookup (which may touch the heap) happens
// inside a call under test.
enum Next { kRead, kWrite, kOpen, kOpen64, kClose, kFdatasync, kRename, kFallocate,
            kFallocate64, kPthreadCreate, kNextCount };
void* nextDefinition[kNextCount];

void* Lookup(Next which) {
  static const char* const kNames[kNextCount] = {
      "read", "write", KESTROVIN_OFFSETS_RENAMED ? "open64" : "open", "open64", "close",
      "fdatasync", "rename", KESTROVIN_OFFSETS_RENAMED ? "fallocate64" : "fallocate",
      "fallocate64", "pthread_create"};
  if (nextDefinition[which] == nullptr) nextDefinition[which] = dlsym(RTLD_NEXT, kNames[which]);
  return nextDefinition[which];
}

__attribute__((constructor)) void LookUpEveryCall() {
  for (int i = 0; i < kNextCount; ++i) Lookup(static_cast<Next>(i));
}

template <typename Function>
Function NextOf(Next which) {
  return reinterpret_cast<Function>(Lookup(which));
}

}  // namespace

const char* SyscallName(Syscall kind) {
  static const char* const kNames[] = {"read",  "write",  "open",     "close",
                                       "sync",  "rename", "reserve",  "thread"};
  return kNames[static_cast<int>(kind)];
}

void FailSyscall(Syscall kind, long n, int error) {
  for (auto& count : counts) count = 0;
  reached = false;
  armedError = error;
  armedAt = n;
  armedKind = n > 0 ? static_cast<int>(kind) : -1;
}

long SyscallCount(Syscall kind) { return counts[static_cast<int>(kind)].load(); }
bool SyscallFailed() { return reached.load(); }

void ChopTransfers(bool on) {
  transfers = 0;
  chopping = on;
}

}  // namespace kestrovin_test

using kestrovin_test::Fails;
using kestrovin_test::NextOf;
using kestrovin_test::Syscall;

namespace {

// A chopped transfer: every third is interrupted, the rest move 1 to 7 bytes.
bool Interrupted(size_t* size) {
  if (!kestrovin_test::chopping.load()) return false;
  const long n = ++kestrovin_test::transfers;
  if (n % 3 == 0) {
    errno = EINTR;
    return true;
  }
  const size_t most = static_cast<size_t>(n % 7 + 1);
  if (*size > most) *size = most;
  return false;
}

int OpenWith(kestrovin_test::Next which, const char* path, int flags, va_list args) {
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  if (Fails(Syscall::kOpen)) return -1;
  return NextOf<int (*)(const char*, int, ...)>(which)(path, flags, mode);
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* data, size_t size) {
  if (Fails(Syscall::kRead) || Interrupted(&size)) return -1;
  return NextOf<ssize_t (*)(int, void*, size_t)>(kestrovin_test::kRead)(fd, data, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (Fails(Syscall::kWrite) || Interrupted(&size)) return -1;
  return NextOf<ssize_t (*)(int, const void*, size_t)>(kestrovin_test::kWrite)(fd, data, size);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenWith(kestrovin_test::kOpen, path, flags, args);
  va_end(args);
  return fd;
}

#if !KESTROVIN_OFFSETS_RENAMED
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenWith(kestrovin_test::kOpen64, path, flags, args);
  va_end(args);
  return fd;
}
#endif

int close(int fd) {
  if (Fails(Syscall::kClose)) {
    // Linux releases the descriptor even when close fails.
    NextOf<int (*)(int)>(kestrovin_test::kClose)(fd);
    errno = EIO;
    return -1;
  }
  return NextOf<int (*)(int)>(kestrovin_test::kClose)(fd);
}

int fdatasync(int fd) {
  if (Fails(Syscall::kSync)) return -1;
  return NextOf<int (*)(int)>(kestrovin_test::kFdatasync)(fd);
}

int rename(const char* from, const char* to) {
  if (Fails(Syscall::kRename)) return -1;
  return NextOf<int (*)(const char*, const char*)>(kestrovin_test::kRename)(from, to);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (Fails(Syscall::kReserve)) return -1;
  return NextOf<int (*)(int, int, off_t, off_t)>(kestrovin_test::kFallocate)(fd, mode, offset,
                                                                         length);
}

#if !KESTROVIN_OFFSETS_RENAMED
int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  if (Fails(Syscall::kReserve)) return -1;
  return NextOf<int (*)(int, int, off64_t, off64_t)>(kestrovin_test::kFallocate64)(fd, mode, offset, length);
}
#endif

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  if (Fails(Syscall::kThread)) return EAGAIN;
  return NextOf<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
      kestrovin_test::kPthreadCreate)(thread, attributes, start, argument);
}

}  // extern "C"

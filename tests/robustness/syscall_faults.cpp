// Interposes the C library's file and thread calls for the robustness tests.
// Each forwards to the next definition (the C library's, or a sanitizer's
// interceptor), unless a test has armed a fault for it.
#include "syscall_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
std::atomic<long> armedAt[kKinds];  // 0: not armed
std::atomic<int> armedError[kKinds];
std::atomic<bool> reachedKind[kKinds];
std::atomic<bool> reached{false};
std::atomic<bool> chopping{false};
std::atomic<long> transfers{0};
std::atomic<int> tmpfileRefusal{0};
std::atomic<long long> readFaultAt{-1};
std::atomic<int> readFaultError{0};
std::atomic<long> signalsHeld[kKinds];
std::atomic<int> hookKind{-1};
std::atomic<long> hookAt{0};
std::atomic<void (*)(void*)> hookAction{nullptr};
void* hookContext = nullptr;

// The flags each descriptor was opened with, plus one (0: not seen).
constexpr int kDescriptors = 1024;
std::atomic<int> flagsOf[kDescriptors];

// Written by the failing call before `reached` is set, read after the call.
FailedCall failedCalls[kKinds];

void Record(Syscall kind, int flags, long long offset) {
  failedCalls[static_cast<int>(kind)] = FailedCall{true, flags, offset, pthread_self()};
  reached = true;
}

// Counts one call of `kind`; true when it is the one to fail (errno set,
// `flags` and `offset` kept for FailedCallOf).
bool Fails(Syscall kind, int flags = -1, long long offset = -1) {
  const int k = static_cast<int>(kind);
  const long number = ++counts[k];
  if (k == hookKind.load() && number == hookAt.load()) {
    void (*action)(void*) = hookAction.exchange(nullptr);
    if (action != nullptr) action(hookContext);
  }
  if (number != armedAt[k].load() || reachedKind[k].exchange(true)) return false;
  Record(kind, flags, offset);
  errno = armedError[k].load();
  return true;
}

int FlagsOf(int fd) { return fd >= 0 && fd < kDescriptors ? flagsOf[fd].load() - 1 : -1; }

void Remember(int fd, int flags) {
  if (fd >= 0 && fd < kDescriptors) flagsOf[fd] = flags + 1;
}

// Whether the signals that end a process by default are all blocked on
// this thread.
bool SignalsHeld() {
  sigset_t current;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
  return sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1 &&
         sigismember(&current, SIGHUP) == 1 && sigismember(&current, SIGQUIT) == 1;
}

// The next definition of each interposed call, looked up once while the
// program starts, so that no lookup (which may touch the heap) happens
// inside a call under test.
enum Next { kRead, kWrite, kOpen, kOpen64, kClose, kFdatasync, kRename, kFallocate,
            kFallocate64, kPthreadCreate, kLinkat, kPthreadSigmask, kNextCount };
void* nextDefinition[kNextCount];

void* Lookup(Next which) {
  static const char* const kNames[kNextCount] = {
      "read", "write", KESTROVIN_OFFSETS_RENAMED ? "open64" : "open", "open64", "close",
      "fdatasync", "rename", KESTROVIN_OFFSETS_RENAMED ? "fallocate64" : "fallocate",
      "fallocate64", "pthread_create", "linkat", "pthread_sigmask"};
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
  static const char* const kNames[] = {"read",   "write",  "open",    "O_TMPFILE open",
                                       "close",  "sync",   "rename",  "linkat",
                                       "reserve", "thread", "signal mask"};
  return kNames[static_cast<int>(kind)];
}

void AlsoFailSyscall(Syscall kind, long n, int error) {
  const int k = static_cast<int>(kind);
  armedError[k] = error;
  reachedKind[k] = false;
  failedCalls[k].reached = false;
  armedAt[k] = n > 0 ? n : 0;
}

void FailSyscall(Syscall kind, long n, int error) {
  for (int k = 0; k < kKinds; ++k) {
    armedAt[k] = 0;
    counts[k] = 0;
    signalsHeld[k] = 0;
  }
  readFaultAt = -1;
  failedCalls[static_cast<int>(Syscall::kRead)].reached = false;
  reached = false;
  AlsoFailSyscall(kind, n, error);
}

void FailReadReaching(uint64_t offset, int error) {
  failedCalls[static_cast<int>(Syscall::kRead)].reached = false;
  readFaultError = error;
  readFaultAt = error != 0 ? static_cast<long long>(offset) : -1;
}

long SyscallCount(Syscall kind) { return counts[static_cast<int>(kind)].load(); }
bool SyscallFailed() { return reached.load(); }

FailedCall FailedCallOf(Syscall kind) { return failedCalls[static_cast<int>(kind)]; }

void RefuseTmpfile(int error) { tmpfileRefusal = error; }

void BeforeSyscall(Syscall kind, long n, void (*action)(void*), void* context) {
  hookAction = nullptr;
  hookContext = context;
  hookKind = static_cast<int>(kind);
  hookAt = n;
  hookAction = n > 0 ? action : nullptr;
}

bool BeforeSyscallPending() { return hookAction.load() != nullptr; }

long CallsWithSignalsHeld(Syscall kind) { return signalsHeld[static_cast<int>(kind)].load(); }

void ChopTransfers(bool on) {
  transfers = 0;
  chopping = on;
}

}  // namespace kestrovin_test

using kestrovin_test::Fails;
using kestrovin_test::FlagsOf;
using kestrovin_test::NextOf;
using kestrovin_test::Remember;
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
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const bool creating = (flags & O_CREAT) != 0 || unnamed;
  const mode_t mode = creating ? static_cast<mode_t>(va_arg(args, int)) : 0;
  if (Fails(unnamed ? Syscall::kTmpfile : Syscall::kOpen, flags)) return -1;
  if (unnamed && kestrovin_test::tmpfileRefusal.load() != 0) {
    errno = kestrovin_test::tmpfileRefusal.load();
    return -1;
  }
  const int fd = NextOf<int (*)(const char*, int, ...)>(which)(path, flags, mode);
  Remember(fd, flags);
  return fd;
}

// Where a read or a write on `fd` starts, or -1 on a pipe.
long long PositionOf(int fd) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return at < 0 ? -1 : static_cast<long long>(at);
}

// A read that reaches the armed bad block fails, once.
bool ReachesBadBlock(int fd, size_t size) {
  const long long bad = kestrovin_test::readFaultAt.load();
  if (bad < 0) return false;
  const long long at = PositionOf(fd);
  if (at < 0 || at + static_cast<long long>(size) <= bad) return false;
  kestrovin_test::readFaultAt = -1;
  kestrovin_test::Record(Syscall::kRead, -1, at);
  errno = kestrovin_test::readFaultError.load();
  return true;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* data, size_t size) {
  if (Fails(Syscall::kRead, -1, PositionOf(fd)) || ReachesBadBlock(fd, size) ||
      Interrupted(&size))
    return -1;
  return NextOf<ssize_t (*)(int, void*, size_t)>(kestrovin_test::kRead)(fd, data, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (Fails(Syscall::kWrite, -1, PositionOf(fd)) || Interrupted(&size)) return -1;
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
  const int flags = FlagsOf(fd);
  Remember(fd, -1);
  if (Fails(Syscall::kClose, flags)) {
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
  if (kestrovin_test::SignalsHeld()) ++kestrovin_test::signalsHeld[int(Syscall::kRename)];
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

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  if (kestrovin_test::SignalsHeld()) ++kestrovin_test::signalsHeld[int(Syscall::kLink)];
  if (Fails(Syscall::kLink)) return -1;
  return NextOf<int (*)(int, const char*, int, const char*, int)>(kestrovin_test::kLinkat)(
      fromDirectory, from, toDirectory, to, flags);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  // Only a call that changes the mask counts; SignalsHeld above only looks.
  if (set != nullptr && Fails(Syscall::kSigmask)) return EINVAL;
  return NextOf<int (*)(int, const sigset_t*, sigset_t*)>(kestrovin_test::kPthreadSigmask)(
      how, set, old);
}

}  // extern "C"

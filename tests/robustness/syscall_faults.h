// The test's own system calls: the robustness program interposes the calls
// that a call makes on its files, its writer thread and its signal mask, so
// that a test can fail the nth one of a kind, or make every transfer short
// and interrupted.
#ifndef KESTROVIN_TESTS_SYSCALL_FAULTS_H
#define KESTROVIN_TESTS_SYSCALL_FAULTS_H

#include <pthread.h>
#include <stdint.h>

namespace kestrovin_test {

enum class Syscall {
  kRead,
  kWrite,
  kOpen,     // open without O_TMPFILE
  kTmpfile,  // open with O_TMPFILE: a file with no name
  kClose,
  kSync,
  kRename,
  kLink,     // linkat
  kReserve,
  kThread,
  kSigmask,  // pthread_sigmask
  kCount
};

const char* SyscallName(Syscall kind);

// Makes the nth call of `kind` from now fail once with `error` (0 disarms),
// and disarms every other kind.
void FailSyscall(Syscall kind, long n, int error);
// Arms the nth call of another kind as well, without starting the counts
// again: two faults in one call.
void AlsoFailSyscall(Syscall kind, long n, int error);
// Makes the first read of a regular file that would reach byte `offset`
// fail once with `error`, as a bad block there would (0 disarms).
void FailReadReaching(uint64_t offset, int error);
// How many calls of `kind` were made since FailSyscall armed it, and
// whether an armed one was reached.
long SyscallCount(Syscall kind);
bool SyscallFailed();

// What the failed call of `kind` acted on: for an open, the flags it was
// asked for; for a close, the flags its descriptor was opened with (-1 for a
// descriptor no interposed open made); for a read or a write, the file
// offset it started at (-1 on a pipe); and the thread that made it.
struct FailedCall {
  bool reached;
  int openFlags;
  long long offset;
  pthread_t thread;
};
FailedCall FailedCallOf(Syscall kind);

// Runs `action(context)` once, just before the nth call of `kind` from now
// is made (n counted as FailSyscall counts them; 0 disarms): what another
// process might do to the files in the meantime.
void BeforeSyscall(Syscall kind, long n, void (*action)(void*), void* context);
// Whether the action is still waiting for its call.
bool BeforeSyscallPending();

// While `error` isn't 0, every open with O_TMPFILE fails with it, as on a
// kernel or a file system that has no unnamed files.
void RefuseTmpfile(int error);

// How many linkat and rename calls since FailSyscall were made with SIGINT,
// SIGTERM, SIGHUP and SIGQUIT all blocked on the calling thread.
long CallsWithSignalsHeld(Syscall kind);

// While on, every read and write moves at most a few bytes, and every third
// one is interrupted (EINTR) before it moves any.
void ChopTransfers(bool on);

}  // namespace kestrovin_test

#endif  // KESTROVIN_TESTS_SYSCALL_FAULTS_H

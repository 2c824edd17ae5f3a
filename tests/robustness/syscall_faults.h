// The test's own system calls: the robustness program interposes the calls
// that a call makes on its files and its writer thread, so that a test can
// fail the nth one of a kind, or make every transfer short and interrupted.
#ifndef KESTROVIN_TESTS_SYSCALL_FAULTS_H
#define KESTROVIN_TESTS_SYSCALL_FAULTS_H

namespace kestrovin_test {

enum class Syscall { kRead, kWrite, kOpen, kClose, kSync, kRename, kReserve, kThread, kCount };

const char* SyscallName(Syscall kind);

// Makes the nth call of `kind` from now fail once with `error` (0 disarms).
void FailSyscall(Syscall kind, long n, int error);
// How many calls of `kind` were made since FailSyscall armed it, and
// whether the armed one was reached.
long SyscallCount(Syscall kind);
bool SyscallFailed();

// While on, every read and write moves at most a few bytes, and every third
// one is interrupted (EINTR) before it moves any.
void ChopTransfers(bool on);

}  // namespace kestrovin_test

#endif  // KESTROVIN_TESTS_SYSCALL_FAULTS_H

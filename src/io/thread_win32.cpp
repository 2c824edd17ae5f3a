// The writer's thread, lock and condition over the Windows primitives.
#include "io/thread.h"

namespace kestrovin {
namespace {

DWORD WINAPI ThreadMain(void* parts) {
  auto* p = static_cast<ThreadParts*>(parts);
  p->run(p->argument);
  return 0;
}

}  // namespace

bool StartThread(ThreadParts* parts, void (*run)(void*), void* argument) {
  parts->run = run;
  parts->argument = argument;
  InitializeSRWLock(&parts->lock);
  InitializeConditionVariable(&parts->changed);
  // The writer needs little stack; the default reserves a megabyte.
  parts->handle = CreateThread(nullptr, 64 * 1024, ThreadMain, parts, 0, nullptr);
  return parts->handle != nullptr;
}

void JoinThread(ThreadParts* parts) {
  WaitForSingleObject(parts->handle, INFINITE);
  CloseHandle(parts->handle);
}

void Lock(ThreadParts* parts) { AcquireSRWLockExclusive(&parts->lock); }
void Unlock(ThreadParts* parts) { ReleaseSRWLockExclusive(&parts->lock); }
void Wait(ThreadParts* parts) { SleepConditionVariableSRW(&parts->changed, &parts->lock, INFINITE, 0); }
void Signal(ThreadParts* parts) { WakeAllConditionVariable(&parts->changed); }

}  // namespace kestrovin

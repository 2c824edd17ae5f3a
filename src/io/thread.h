// The little of threads the output's writer needs: one thread, one lock and
// one condition to wait on, over pthreads or the Windows primitives. Each
// call is what its name says; none allocates.
#ifndef KESTROVIN_IO_THREAD_H
#define KESTROVIN_IO_THREAD_H

#if defined(_WIN32)
#include "io/thread_win32.h"
#else
#include "io/thread_posix.h"
#endif

namespace kestrovin {

// Sets up the lock and the condition and starts run(argument) on a new
// thread; false, with nothing left to release, if any of it fails.
bool StartThread(ThreadParts* parts, void (*run)(void*), void* argument);

// Waits for the thread to end, then releases the lock and the condition.
void JoinThread(ThreadParts* parts);

void Lock(ThreadParts* parts);
void Unlock(ThreadParts* parts);
// Waits, with the lock held, until another thread calls Signal.
void Wait(ThreadParts* parts);
void Signal(ThreadParts* parts);

}  // namespace kestrovin

#endif  // KESTROVIN_IO_THREAD_H

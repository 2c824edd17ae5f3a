// A thread and its lock and condition on Windows (io/thread.h).
#ifndef KESTROVIN_IO_THREAD_WIN32_H
#define KESTROVIN_IO_THREAD_WIN32_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kestrovin {

struct ThreadParts {
  HANDLE handle;
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
  void (*run)(void*);
  void* argument;
};

}  // namespace kestrovin

#endif  // KESTROVIN_IO_THREAD_WIN32_H

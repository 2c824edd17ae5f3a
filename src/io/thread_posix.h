// A thread and its lock and condition on POSIX systems (io/thread.h).
#ifndef KESTROVIN_IO_THREAD_POSIX_H
#define KESTROVIN_IO_THREAD_POSIX_H

#include <pthread.h>

namespace kestrovin {

struct ThreadParts {
  pthread_t handle;
  pthread_mutex_t lock;
  pthread_cond_t changed;
  void (*run)(void*);
  void* argument;
};

}  // namespace kestrovin

#endif  // KESTROVIN_IO_THREAD_POSIX_H

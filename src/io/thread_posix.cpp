// The writer's thread, lock and condition over pthreads.
#include "io/thread.h"

namespace kestrovin {
namespace {

// Runs the stored function on the new thread with the argument StartThread put in ThreadParts
// before pthread_create, so the same ThreadParts must stay in place until JoinThread has joined
// the thread and destroyed the condition and lock.
void* ThreadMain(void* parts) {
  auto* p = static_cast<ThreadParts*>(parts);
  p->run(p->argument);
  return nullptr;
}

}  // namespace

bool StartThread(ThreadParts* parts, void (*run)(void*), void* argument) {
  parts->run = run;
  parts->argument = argument;
  if (pthread_mutex_init(&parts->lock, nullptr) != 0) return false;
  if (pthread_cond_init(&parts->changed, nullptr) != 0) {
    pthread_mutex_destroy(&parts->lock);
    return false;
  }
  if (pthread_create(&parts->handle, nullptr, ThreadMain, parts) == 0) return true;
  pthread_cond_destroy(&parts->changed);
  pthread_mutex_destroy(&parts->lock);
  return false;
}

void JoinThread(ThreadParts* parts) {
  pthread_join(parts->handle, nullptr);
  pthread_cond_destroy(&parts->changed);
  pthread_mutex_destroy(&parts->lock);
}

void Lock(ThreadParts* parts) { pthread_mutex_lock(&parts->lock); }
void Unlock(ThreadParts* parts) { pthread_mutex_unlock(&parts->lock); }
// Gives up the lock while asleep and holds it again on return. pthreads allows wakeups without a
// signal, so a caller must test its condition again.
void Wait(ThreadParts* parts) { pthread_cond_wait(&parts->changed, &parts->lock); }
void Signal(ThreadParts* parts) { pthread_cond_broadcast(&parts->changed); }

}  // namespace kestrovin

#include "io/output_writer.h"

#include <stdlib.h>

#include "io/file_io.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kestrovin {

// What the caller and the writer share; every field below the handle is
// read and written with the lock held.
struct WriterThread {
#if defined(_WIN32)
  HANDLE handle;
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
#else
  pthread_t handle;
  pthread_mutex_t lock;
  pthread_cond_t changed;
#endif
  OutputWriter* writer;  // fd and chunks: fixed while the thread runs
  uint64_t handedOver;
  uint64_t written;      // chunks done with, written or passed over
  bool stopping;
  bool abandoning;
  bool failed;
  uint64_t firstUnwritten;
};

namespace {

#if defined(_WIN32)
void Lock(WriterThread* t) { AcquireSRWLockExclusive(&t->lock); }
void Unlock(WriterThread* t) { ReleaseSRWLockExclusive(&t->lock); }
void Wait(WriterThread* t) { SleepConditionVariableSRW(&t->changed, &t->lock, INFINITE, 0); }
void Signal(WriterThread* t) { WakeAllConditionVariable(&t->changed); }
#else
void Lock(WriterThread* t) { pthread_mutex_lock(&t->lock); }
void Unlock(WriterThread* t) { pthread_mutex_unlock(&t->lock); }
void Wait(WriterThread* t) { pthread_cond_wait(&t->changed, &t->lock); }
void Signal(WriterThread* t) { pthread_cond_broadcast(&t->changed); }
#endif

// Writes one chunk; on failure records where the file stops.
bool WriteChunk(int fd, const OutputChunk& chunk, uint64_t* firstUnwritten) {
  size_t written = 0;
  if (WriteFull(fd, chunk.data, chunk.size, &written)) return true;
  *firstUnwritten = chunk.offset + written;
  return false;
}

void RunWriter(WriterThread* t) {
  Lock(t);
  for (;;) {
    while (t->written == t->handedOver && !t->stopping) Wait(t);
    if (t->written == t->handedOver) break;  // stopping, and nothing is left
    // After a failure the caller may reuse any slot as scratch, so a
    // chunk that will be passed over is not even looked at.
    const bool skip = t->failed || t->abandoning;
    OutputChunk chunk{};
    if (!skip) chunk = t->writer->chunks[t->written % t->writer->chunkCount];
    Unlock(t);
    uint64_t firstUnwritten = 0;
    const bool ok = skip || WriteChunk(t->writer->fd, chunk, &firstUnwritten);
    Lock(t);
    if (!ok) {
      t->failed = true;
      t->firstUnwritten = firstUnwritten;
    }
    ++t->written;
    Signal(t);
  }
  Unlock(t);
}

#if defined(_WIN32)
DWORD WINAPI WriterMain(void* argument) {
  RunWriter(static_cast<WriterThread*>(argument));
  return 0;
}
#else
void* WriterMain(void* argument) {
  RunWriter(static_cast<WriterThread*>(argument));
  return nullptr;
}
#endif

// Starts the thread, or returns false having released what it set up.
bool Launch(WriterThread* t) {
#if defined(_WIN32)
  InitializeSRWLock(&t->lock);
  InitializeConditionVariable(&t->changed);
  t->handle = CreateThread(nullptr, 64 * 1024, WriterMain, t, 0, nullptr);
  return t->handle != nullptr;
#else
  if (pthread_mutex_init(&t->lock, nullptr) != 0) return false;
  if (pthread_cond_init(&t->changed, nullptr) != 0) {
    pthread_mutex_destroy(&t->lock);
    return false;
  }
  if (pthread_create(&t->handle, nullptr, WriterMain, t) == 0) return true;
  pthread_cond_destroy(&t->changed);
  pthread_mutex_destroy(&t->lock);
  return false;
#endif
}

void Join(WriterThread* t) {
#if defined(_WIN32)
  WaitForSingleObject(t->handle, INFINITE);
  CloseHandle(t->handle);
#else
  pthread_join(t->handle, nullptr);
  pthread_cond_destroy(&t->changed);
  pthread_mutex_destroy(&t->lock);
#endif
}

}  // namespace

void StartWriterThread(OutputWriter* writer) {
  auto* t = static_cast<WriterThread*>(calloc(1, sizeof(WriterThread)));
  if (t == nullptr) return;
  t->writer = writer;
  if (!Launch(t)) {
    free(t);
    return;
  }
  writer->thread = t;
}

OutputChunk* NextChunk(OutputWriter* writer) {
  WriterThread* t = writer->thread;
  if (t != nullptr) {
    // The slot comes free once the chunk handed over chunkCount turns ago
    // is done with.
    Lock(t);
    while (t->written + writer->chunkCount <= t->handedOver) Wait(t);
    Unlock(t);
  }
  return &writer->chunks[writer->handedOver % writer->chunkCount];
}

void HandOverChunk(OutputWriter* writer) {
  WriterThread* t = writer->thread;
  ++writer->handedOver;
  if (t == nullptr) {
    const OutputChunk& chunk = writer->chunks[(writer->handedOver - 1) % writer->chunkCount];
    WriteNow(writer, chunk.data, chunk.size, chunk.offset);
    return;
  }
  Lock(t);
  t->handedOver = writer->handedOver;
  Signal(t);
  Unlock(t);
}

void WriteNow(OutputWriter* writer, const uint8_t* data, size_t size, uint64_t offset) {
  if (!writer->failed && !WriteChunk(writer->fd, {const_cast<uint8_t*>(data), size, offset},
                                     &writer->firstUnwritten))
    writer->failed = true;
}

bool WriteFailed(OutputWriter* writer) {
  WriterThread* t = writer->thread;
  if (t != nullptr && !writer->failed) {
    Lock(t);
    writer->failed = t->failed;
    writer->firstUnwritten = t->firstUnwritten;
    Unlock(t);
  }
  return writer->failed;
}

void StopWriter(OutputWriter* writer, bool abandon) {
  WriterThread* t = writer->thread;
  if (t == nullptr) return;
  Lock(t);
  t->stopping = true;
  t->abandoning = t->abandoning || abandon;
  Signal(t);
  Unlock(t);
  Join(t);
  if (!writer->failed) {
    writer->failed = t->failed;
    writer->firstUnwritten = t->firstUnwritten;
  }
  free(t);
  writer->thread = nullptr;
}

}  // namespace kestrovin

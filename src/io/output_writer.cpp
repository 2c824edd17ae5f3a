// The output's chunks written in order, on the writer thread where one was
// started, else at once on the caller's.
#include "io/output_writer.h"

#include <errno.h>
#include <stdlib.h>

#include "io/file_io.h"
#include "io/thread.h"

namespace kestrovin {

// What the caller and the writer share; every field below the thread's
// parts is read and written with their lock held.
struct WriterThread {
  ThreadParts parts;
  OutputWriter* writer;  // fd and chunks: fixed while the thread runs
  uint64_t handedOver;
  uint64_t written;      // chunks done with, written or passed over
  bool stopping;
  bool abandoning;
  bool failed;
  uint64_t firstUnwritten;
  int error;
};

namespace {

// Writes one chunk; on failure records where the file stops and why.
bool WriteChunk(int fd, const OutputChunk& chunk, uint64_t* firstUnwritten, int* error) {
  size_t written = 0;
  errno = 0;
  if (WriteFull(fd, chunk.data, chunk.size, &written)) return true;
  *firstUnwritten = chunk.offset + written;
  *error = errno;
  return false;
}

void RunWriter(WriterThread* t) {
  Lock(&t->parts);
  for (;;) {
    while (t->written == t->handedOver && !t->stopping) Wait(&t->parts);
    if (t->written == t->handedOver) break;  // stopping, and nothing is left
    // After a failure the caller may reuse any slot as scratch, so a
    // chunk that will be passed over is not even looked at.
    const bool skip = t->failed || t->abandoning;
    OutputChunk chunk{};
    if (!skip) chunk = t->writer->chunks[t->written % t->writer->chunkCount];
    Unlock(&t->parts);
    uint64_t firstUnwritten = 0;
    int error = 0;
    const bool ok = skip || WriteChunk(t->writer->fd, chunk, &firstUnwritten, &error);
    Lock(&t->parts);
    if (!ok) {
      t->failed = true;
      t->firstUnwritten = firstUnwritten;
      t->error = error;
    }
    ++t->written;
    Signal(&t->parts);
  }
  Unlock(&t->parts);
}

void WriterMain(void* argument) { RunWriter(static_cast<WriterThread*>(argument)); }

}  // namespace

void StartWriterThread(OutputWriter* writer) {
  auto* t = static_cast<WriterThread*>(calloc(1, sizeof(WriterThread)));
  if (t == nullptr) return;
  t->writer = writer;
  if (!StartThread(&t->parts, WriterMain, t)) {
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
    Lock(&t->parts);
    while (t->written + writer->chunkCount <= t->handedOver) Wait(&t->parts);
    Unlock(&t->parts);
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
  Lock(&t->parts);
  t->handedOver = writer->handedOver;
  Signal(&t->parts);
  Unlock(&t->parts);
}

void WriteNow(OutputWriter* writer, const uint8_t* data, size_t size, uint64_t offset) {
  if (!writer->failed && !WriteChunk(writer->fd, {const_cast<uint8_t*>(data), size, offset},
                                     &writer->firstUnwritten, &writer->error))
    writer->failed = true;
}

bool WriteFailed(OutputWriter* writer) {
  WriterThread* t = writer->thread;
  if (t != nullptr && !writer->failed) {
    Lock(&t->parts);
    writer->failed = t->failed;
    writer->firstUnwritten = t->firstUnwritten;
    writer->error = t->error;
    Unlock(&t->parts);
  }
  return writer->failed;
}

void StopWriter(OutputWriter* writer, bool abandon) {
  WriterThread* t = writer->thread;
  if (t == nullptr) return;
  Lock(&t->parts);
  t->stopping = true;
  t->abandoning = t->abandoning || abandon;
  Signal(&t->parts);
  Unlock(&t->parts);
  JoinThread(&t->parts);
  if (!writer->failed) {
    writer->failed = t->failed;
    writer->firstUnwritten = t->firstUnwritten;
    writer->error = t->error;
  }
  free(t);
  writer->thread = nullptr;
}

}  // namespace kestrovin

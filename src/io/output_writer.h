// The writes of one call's output, on a thread of their own where one can be
// had: the caller fills a chunk of the file, hands it over and fills the
// next while the writer puts the previous one out. Chunks go out in the order
// they were handed over, each at most once, and none after a failed write.
#ifndef KESTROVIN_IO_OUTPUT_WRITER_H
#define KESTROVIN_IO_OUTPUT_WRITER_H

#include <stddef.h>
#include <stdint.h>

namespace kestrovin {

struct OutputChunk {
  uint8_t* data;
  size_t size;
  uint64_t offset;  // where data[0] goes in the file
};

struct WriterThread;  // the thread and what it shares with the caller

struct OutputWriter {
  int fd;
  OutputChunk* chunks;  // slots taken in turn; the caller owns their memory
  size_t chunkCount;
  uint64_t handedOver;     // chunks handed over so far
  WriterThread* thread;    // null: each chunk is written when handed over
  bool failed;             // on the caller's side: a write failed
  uint64_t firstUnwritten; // the file offset where writing stopped
  int error;               // the failed write's errno (0 when it had none)
};

// Starts the writer thread. Where it can't be had, the writer works on the
// caller's thread instead, and the call still succeeds.
void StartWriterThread(OutputWriter* writer);

// The slot to fill next, once the writer is done with what it held.
OutputChunk* NextChunk(OutputWriter* writer);

// Hands the slot that NextChunk gave over to be written.
void HandOverChunk(OutputWriter* writer);

// Writes `size` bytes that belong at `offset` on the caller's thread, before
// any chunk is handed over, unless a write has failed already; a failure is
// kept as a failed chunk's would be.
void WriteNow(OutputWriter* writer, const uint8_t* data, size_t size, uint64_t offset);

// Whether any write has failed yet; then writer->firstUnwritten says where.
bool WriteFailed(OutputWriter* writer);

// Waits for every chunk handed over to be written (or, with `abandon`, lets
// the rest go unwritten), then ends the thread. Safe to call more than once.
void StopWriter(OutputWriter* writer, bool abandon);

}  // namespace kestrovin

#endif  // KESTROVIN_IO_OUTPUT_WRITER_H

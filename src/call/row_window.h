// The memory of one call: a window of the input's rows and the chunks of the
// output being written, each sized by what the image needs and never by its
// height.
#ifndef KESTROVIN_CALL_ROW_WINDOW_H
#define KESTROVIN_CALL_ROW_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include "io/output_writer.h"
#include "bitmap/bitmap.h"

namespace kestrovin {

// The chunk sizes, chosen by measuring whole calls from 64 x 64 to 8192 x
// 8192 (docs/benchmarks.md). A call's fixed cost is mostly its system calls
// and fresh pages: the C library hands a freed block back to the kernel
// when it is large or when its heap's top grows past a threshold, and the
// next call faults it in and has it zeroed again.
//
// On the caller's thread: rows read 128 KiB at a time, which stay in the
// processor's cache from the read to the filter, and one chunk of up to
// 1 MiB, so that most images that stay on this thread leave in one write.
// The two are one block, allocated once per call: glibc keeps a block that
// size in its heap from one call to the next (a freed block raises the
// threshold above which it maps, and hands back, memory of its own), where
// two blocks of those sizes have it trim its heap after every call.
constexpr size_t kCallerBatchBytes = 128 * 1024;
constexpr size_t kCallerChunkBytes = 1024 * 1024;
// With a writer thread: rows read 256 KiB at a time into three chunks of
// that size, few enough handovers between the threads for the writes to
// keep pace.
constexpr size_t kWriterChunkBytes = 256 * 1024;
// Below this many bytes of pixels the writes stay on the caller's thread:
// starting a thread and waking it for each chunk costs more than the
// overlap of the writes with the reads and the filter gains.
constexpr uint64_t kWriterThreadFrom = uint64_t(4) << 20;
// Never less than this, so that a chunk holds a small image's bytes after
// its pixels too.
constexpr uint64_t kSmallestChunk = 16 * 1024;

struct RowWindow {
  uint8_t** blocks;  // the table: blocks[0] the rows, then one per chunk
  size_t blockCount;
  size_t ownBlocks;  // the first this many are allocations of their own; a
                     // single chunk shares the rows' allocation
  uint8_t* rows;          // batchRows read at a time, after the two before them
  size_t batchRows;
  OutputChunk* chunks;    // the output's chunks, chunkBytes each
  size_t chunkCount;
  size_t chunkBytes;
};

// Allocates the table, then the row block, then each chunk, the table's
// slots from 0 up; a window of one chunk has its rows and its chunk in one
// allocation. Prints "Error: Memory allocation failed" when the table
// can't be had, and "Error: Memory allocation failed for row %d" when a
// block can't, with %d the RowTable index of the first image row that the
// block was to hold (the first stored row's, for a window's one block).
// Each chunk holds chunkBytes / stride rows.
bool AllocateRowWindow(const BitmapHeaders& headers, size_t batchRows, size_t chunkBytes,
                       size_t chunkCount, RowWindow* window);

// Releases every block that was had, then the table.
void ReleaseRowWindow(RowWindow* window);

// Rows of the window's block: `batchRows` after room for two carried ones,
// and 64 bytes of play so that a read can start at any address modulo 64.
size_t RowBlockBytes(size_t stride, size_t batchRows);
// A chunk's block: its bytes and the same play.
size_t ChunkBlockBytes(size_t chunkBytes);

// `block` advanced to the first address congruent to `offset` modulo 64.
uint8_t* AlignedTo(uint8_t* block, uint64_t offset);

}  // namespace kestrovin

#endif  // KESTROVIN_CALL_ROW_WINDOW_H

// The memory of one call: a window of the input's rows and the chunks of the
// output being written, each sized by the width of the image and never by
// its height.
#ifndef KESTROVIN_CALL_ROW_WINDOW_H
#define KESTROVIN_CALL_ROW_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include "io/output_writer.h"
#include "bitmap/bitmap.h"

namespace kestrovin {

struct RowWindow {
  uint8_t** blocks;  // the table: blocks[0] the rows, then one per chunk
  size_t blockCount;
  uint8_t* rows;          // batchRows read at a time, after the two before them
  size_t batchRows;
  OutputChunk* chunks;    // the output's chunks, chunkBytes each
  size_t chunkCount;
  size_t chunkBytes;
};

// Allocates the table, then the row block, then each chunk, the table's
// slots from 0 up. Prints "Error: Memory allocation failed" when the table
// can't be had, and "Error: Memory allocation failed for row %d" when a
// block can't, with %d the RowTable index of the first image row that the
// block was to hold. Each chunk holds chunkBytes / stride rows.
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

// The window's blocks: allocated in table order, each failure named by its
// first row, all released by one function.
#include "call/row_window.h"

#include <stdio.h>
#include <stdlib.h>

namespace kestrovin {

constexpr size_t kPlay = 64;

size_t RowBlockBytes(size_t stride, size_t batchRows) {
  return (batchRows + 2) * stride + kPlay;
}

size_t ChunkBlockBytes(size_t chunkBytes) { return chunkBytes + kPlay; }

uint8_t* AlignedTo(uint8_t* block, uint64_t offset) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  const uintptr_t shift = (static_cast<uintptr_t>(offset) - address) % kPlay;
  return block + shift;
}

bool AllocateRowWindow(const BitmapHeaders& headers, size_t batchRows, size_t chunkBytes,
                       size_t chunkCount, RowWindow* window) {
  *window = RowWindow{};
  const size_t stride = static_cast<size_t>(RowStride(headers));
  const uint64_t height = static_cast<uint64_t>(ImageHeight(headers));
  window->batchRows = batchRows;
  window->chunkBytes = chunkBytes;
  window->blockCount = 1 + chunkCount;
  window->blocks = static_cast<uint8_t**>(calloc(window->blockCount, sizeof(uint8_t*)));
  window->chunks = static_cast<OutputChunk*>(calloc(chunkCount, sizeof(OutputChunk)));
  if (window->blocks == nullptr || window->chunks == nullptr) {
    printf("Error: Memory allocation failed\n");
    return false;
  }
  window->chunkCount = chunkCount;
  const size_t rowBytes = RowBlockBytes(stride, batchRows);
  const bool shared = chunkCount == 1;
  window->ownBlocks = shared ? 1 : window->blockCount;
  for (size_t i = 0; i < window->ownBlocks; ++i) {
    const size_t bytes = i > 0 ? ChunkBlockBytes(chunkBytes)
                         : shared ? rowBytes + ChunkBlockBytes(chunkBytes)
                                  : rowBytes;
    window->blocks[i] = static_cast<uint8_t*>(malloc(bytes));
    if (window->blocks[i] == nullptr) {
      // The row block holds the first stored row first; chunk c, row c
      // times the rows a chunk holds (the last row, for a chunk that only
      // the bytes after the pixels reach).
      uint64_t row = i == 0 ? 0 : static_cast<uint64_t>(i - 1) * (chunkBytes / stride);
      if (row >= height) row = height - 1;
      printf("Error: Memory allocation failed for row %d\n",
             RowIndexOfStoredRow(headers, static_cast<int32_t>(row)));
      return false;
    }
  }
  if (shared) window->blocks[1] = window->blocks[0] + rowBytes;
  window->rows = window->blocks[0];
  return true;
}

void ReleaseRowWindow(RowWindow* window) {
  for (size_t i = 0; window->blocks != nullptr && i < window->ownBlocks; ++i)
    free(window->blocks[i]);
  free(window->chunks);
  free(window->blocks);
  *window = RowWindow{};
}

}  // namespace kestrovin

// stream_floor_job INPUT.bmp OUTPUT.bmp: the least a streaming call must do,
// as a yardstick. The library's own pieces do the same reads and writes in
// the same chunks as a large image's call: the input read in batches of a
// writer thread's chunk (call/row_window.h) at addresses that match
// their file offsets modulo 64, each copied with memcpy into an output chunk
// that a writer thread puts out, into a temporary file with its size
// reserved, renamed into place at the end. Its output is its input. Handles
// what the benchmark feeds it: a regular 24-bit file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "io/file_io.h"
#include "io/output_file.h"
#include "io/output_writer.h"
#include "call/row_window.h"

int main(int argc, char** argv) {
  using namespace kestrovin;
  if (argc != 3) {
    fprintf(stderr, "usage: stream_floor_job INPUT.bmp OUTPUT.bmp\n");
    return 2;
  }
  constexpr size_t kChunkBytes = kWriterChunkBytes;
  const int input = OpenInputFile(argv[1]);
  uint64_t size = 0;
  if (input < 0 || !RegularFileSize(input, &size)) return 1;
  OutputFile output;
  if (!OpenOutputFile(argv[2], &output)) return 1;
  ReserveOutputSpace(output, size);
  uint8_t* rows = static_cast<uint8_t*>(malloc(RowBlockBytes(kChunkBytes, 1)));
  OutputChunk chunks[3];
  uint8_t* blocks[3];
  for (int i = 0; i < 3; ++i) blocks[i] = static_cast<uint8_t*>(malloc(ChunkBlockBytes(kChunkBytes)));
  OutputWriter writer = {output.fd, chunks, 3, 0, nullptr, false, 0, 0};
  StartWriterThread(&writer);
  printf("Input image loaded successfully\nApplying emboss filter...\n");
  bool failed = false;
  for (uint64_t offset = 0; offset < size && !failed;) {
    uint8_t* at = AlignedTo(rows, offset);
    const size_t got = ReadFull(input, at, kChunkBytes, &failed);
    if (got == 0) break;
    OutputChunk* chunk = NextChunk(&writer);
    chunk->data = AlignedTo(blocks[chunk - chunks], offset);
    memcpy(chunk->data, at, got);
    chunk->size = got;
    chunk->offset = offset;
    HandOverChunk(&writer);
    offset += got;
  }
  StopWriter(&writer, false);
  CloseFile(input);
  const bool written = !failed && !writer.failed && CommitOutputFile(&output);
  DiscardOutputFile(&output);
  for (uint8_t* block : blocks) free(block);
  free(rows);
  return written ? 0 : 1;
}

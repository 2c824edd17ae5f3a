// One whole call, in the order it runs: open, check, prepare the output,
// read, emboss and write the rows in a window, finish; one release path.
#include "call/emboss_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "io/file_io.h"
#include "io/output_file.h"
#include "io/output_writer.h"
#include "io/path.h"
#include "call/row_window.h"
#include "bitmap/bitmap.h"
#include "kestrovin.h"

namespace kestrovin {
namespace {

// Everything one call holds; ReleaseCall gives all of it back, whatever step
// the call reached.
struct Call {
  EmbossSettings settings;
  PathChar* inputName;
  PathChar* outputName;
  int input;  // -1 once closed
  BitmapHeaders headers;
  bool sized;          // the input is a regular file of inputSize bytes
  uint64_t inputSize;
  uint8_t* ahead;      // rows of an unsized input read before the window was had
  size_t aheadSize, aheadUsed;
  uint8_t prefix[2048];  // the headers and gap, held to go out with the first rows
  size_t prefixHeld;     // bytes of them held; 0 once gone out, or when never held
  RowWindow window;
  OutputFile output;
  bool outputOpen;
  bool outputPathFailed;  // its line waits until the rows are read
  OutputWriter writer;
  bool writing;           // the output is open and no write has failed
  OutputChunk* chunk;     // the chunk being filled
  uint64_t trailerSize;
  int32_t readErrorRow;   // the stored row that couldn't be read, or -1
  bool trailerFailed;     // a read of the bytes after the pixels failed
};

void ReleaseCall(Call* call) {
  StopWriter(&call->writer, true);  // joined before anything it uses goes
  if (call->input >= 0) CloseFile(call->input);
  free(call->ahead);
  DiscardOutputFile(&call->output);
  ReleaseRowWindow(&call->window);
  free(call->inputName);
  free(call->outputName);
}

// A path that can't be converted is a file that can't be opened; a scratch
// buffer the heap refused is said in *outOfMemory, for the caller to report.
bool ConvertWidePath(const wchar_t* widePath, PathChar** nativePath, bool* outOfMemory) {
  const PathConversion result = ConvertPath(widePath, nativePath);
  *outOfMemory = result == PathConversion::kOutOfMemory;
  return result == PathConversion::kConverted;
}

size_t Stride(const Call* call) { return static_cast<size_t>(RowStride(call->headers)); }

// What the output will hold, where the input tells: its own bytes with
// every row padded.
uint64_t OutputSizeOfSizedInput(const Call* call) {
  const uint64_t pixelEnd = PixelDataEnd(call->headers);
  return call->inputSize > pixelEnd ? call->inputSize : pixelEnd;
}

// Reads the input's next bytes: first what was read ahead, then the file.
size_t ReadInput(Call* call, uint8_t* data, size_t size, bool* failed) {
  size_t done = 0;
  if (call->aheadUsed < call->aheadSize) {
    done = call->aheadSize - call->aheadUsed < size ? call->aheadSize - call->aheadUsed : size;
    memcpy(data, call->ahead + call->aheadUsed, done);
    call->aheadUsed += done;
    if (call->aheadUsed == call->aheadSize) {
      free(call->ahead);
      call->ahead = nullptr;
      call->aheadSize = call->aheadUsed = 0;
    }
  }
  *failed = false;
  if (done < size) done += ReadFull(call->input, data + done, size - done, failed);
  return done;
}

// Steps 1-3: the input opened and its headers read and tested.
bool OpenInput(Call* call, const wchar_t* inputPath) {
  bool outOfMemory = false;
  if (!ConvertWidePath(inputPath, &call->inputName, &outOfMemory)) {
    if (outOfMemory) printf("Error: Memory allocation failed\n");
    return false;
  }
  call->input = OpenInputFile(call->inputName);
  if (call->input < 0) return false;
  if (!ReadBitmapHeaders(call->input, &call->headers)) return false;
  printf("Input image: %dx%d pixels\n", BiWidth(call->headers), ImageHeight(call->headers));
  // A file must hold every row before anything is allocated for them or
  // written. A pipe or a device can't tell its size; its rows are judged by
  // what arrives.
  call->sized = RegularFileSize(call->input, &call->inputSize);
  return !call->sized || CheckPixelDataSize(call->headers, call->inputSize);
}

// The temporary output, made before any row is read. Where it can't be
// made, the call still reads every row, so that a read error stays the
// only line; a path buffer the heap refused has its line held back.
void PrepareOutput(Call* call, const wchar_t* outputPath) {
  if (!ConvertWidePath(outputPath, &call->outputName, &call->outputPathFailed)) return;
  call->outputOpen = OpenOutputFile(call->outputName, &call->output);
  call->writing = call->outputOpen;
  call->writer.fd = call->output.fd;
  if (call->sized && call->outputOpen)
    ReserveOutputSpace(call->output, OutputSizeOfSizedInput(call));
}

// The headers as read and the bytes up to bfOffBits. As many as the call
// can hold (every usual header and palette) are held back to go out with
// the first rows, in one write; a longer gap is copied at once through a
// small buffer on the stack, so that no gap, however large, takes memory.
bool CopyHeadersAndGap(Call* call) {
  const uint64_t prefixBytes = BfOffBits(call->headers);
  const size_t headerBytes = kFileHeaderSize + kInfoHeaderSize;
  if (prefixBytes <= sizeof call->prefix) {
    memcpy(call->prefix, call->headers.fileHeader, kFileHeaderSize);
    memcpy(call->prefix + kFileHeaderSize, call->headers.infoHeader, kInfoHeaderSize);
    const size_t gap = static_cast<size_t>(prefixBytes) - headerBytes;
    bool failed = false;
    if (ReadFull(call->input, call->prefix + headerBytes, gap, &failed) < gap) {
      call->readErrorRow = 0;  // the first row can't be reached
      return false;
    }
    call->prefixHeld = static_cast<size_t>(prefixBytes);
    return true;
  }
  uint8_t buffer[8192];
  memcpy(buffer, call->headers.fileHeader, kFileHeaderSize);
  memcpy(buffer + kFileHeaderSize, call->headers.infoHeader, kInfoHeaderSize);
  size_t filled = headerBytes;
  uint64_t offset = 0;
  uint64_t gap = prefixBytes - filled;
  for (;;) {
    const size_t room = sizeof buffer - filled;
    const size_t ask = gap < room ? static_cast<size_t>(gap) : room;
    bool failed = false;
    const size_t got = ReadFull(call->input, buffer + filled, ask, &failed);
    filled += got;
    gap -= got;
    if (call->writing) {
      WriteNow(&call->writer, buffer, filled, offset);
      call->writing = !call->writer.failed;
    }
    offset += filled;
    filled = 0;
    if (got < ask) {
      call->readErrorRow = 0;
      return false;
    }
    if (gap == 0) return true;
  }
}

// An unsized input's first rows are read into memory that grows with what
// arrives, before the window is asked for, so that a header claiming rows
// its pipe doesn't send allocates nothing by the claim.
bool ReadAhead(Call* call, size_t rows) {
  const size_t want = rows * Stride(call);
  size_t capacity = 0;
  bool failed = false;
  while (call->aheadSize < want && !failed) {
    if (call->aheadSize == capacity) {
      capacity = capacity == 0 ? 4096 : 2 * capacity;
      if (capacity > want) capacity = want;
      auto* bigger = static_cast<uint8_t*>(realloc(call->ahead, capacity));
      if (bigger == nullptr) {
        printf("Error: Memory allocation failed for row %d\n",
               RowIndexOfStoredRow(call->headers, 0));
        return false;
      }
      call->ahead = bigger;
    }
    const size_t ask = capacity - call->aheadSize;
    const size_t got = ReadFull(call->input, call->ahead + call->aheadSize, ask, &failed);
    call->aheadSize += got;
    if (got < ask) break;
  }
  const size_t whole = WholeRows(call->headers, rows, call->aheadSize);
  const bool moreRows = rows < static_cast<size_t>(ImageHeight(call->headers));
  if (whole < rows || (failed && call->aheadSize < want && moreRows)) {
    call->readErrorRow = static_cast<int32_t>(whole < rows ? whole : rows);
    return false;
  }
  return true;
}

// Hands the chunk being filled over to be written; a failed write stops
// the output, and the rest of the call only reads.
void HandOver(Call* call) {
  if (call->chunk == nullptr) return;
  if (call->writing && call->chunk->size > 0) {
    HandOverChunk(&call->writer);
    if (WriteFailed(&call->writer)) call->writing = false;
  }
  call->chunk = nullptr;
}

// A chunk with room for `size` more bytes, its address congruent to its
// place in the file modulo 64. Once the output stops, the first chunk is
// scratch space for what is read but not written.
OutputChunk* Room(Call* call, uint64_t offset, size_t size) {
  if (call->chunk != nullptr && call->chunk->size + size <= call->window.chunkBytes)
    return call->chunk;
  HandOver(call);
  OutputChunk* chunk = call->writing ? NextChunk(&call->writer) : &call->window.chunks[0];
  const size_t slot = static_cast<size_t>(chunk - call->window.chunks);
  chunk->data = AlignedTo(call->window.blocks[1 + slot], offset);
  chunk->offset = offset;
  chunk->size = 0;
  call->chunk = chunk;
  return chunk;
}

// The held headers and gap start the first chunk where it has room for
// them beside its rows, so that the rows a chunk holds stay those its
// failed allocation names; else they are written on their own, first. A
// window of one chunk, which shares its rows' allocation, takes them
// wherever they fit.
void PlaceHeldPrefix(Call* call) {
  const size_t held = call->prefixHeld;
  call->prefixHeld = 0;
  if (held == 0 || !call->writing) return;
  const size_t rowsPerChunk = call->window.chunkBytes / Stride(call);
  const size_t height = static_cast<size_t>(ImageHeight(call->headers));
  const size_t firstRows = rowsPerChunk < height ? rowsPerChunk : height;
  const bool shared = call->window.chunkCount == 1 && held <= call->window.chunkBytes;
  if (shared || held + firstRows * Stride(call) <= call->window.chunkBytes) {
    OutputChunk* chunk = Room(call, 0, held);
    memcpy(chunk->data, call->prefix, held);
    chunk->size = held;
  } else {
    WriteNow(&call->writer, call->prefix, held, 0);
    call->writing = !call->writer.failed;
  }
}

// The window: the rows read at a time and the output's chunks, one chunk
// when the writes stay on this thread, three to let a writer thread work
// on two while this thread fills the third. Unless the settings say
// otherwise, the writer thread is for large images only and the sizes
// follow it (call/row_window.h); a chunk is never larger than what the
// output needs, so an image of up to 1 MiB takes one chunk of its own size
// and goes out in one write, headers and all. Settings that name a chunk
// size read that much at a time, too.
bool AllocateWindow(Call* call) {
  const uint64_t stride = RowStride(call->headers);
  const uint64_t height = static_cast<uint64_t>(ImageHeight(call->headers));
  const uint64_t pixelBytes = height * stride;
  const WriterChoice choice = call->settings.writer;
  bool thread = choice == WriterChoice::kThread;
  if (choice == WriterChoice::kAuto)
    thread = pixelBytes >= kWriterThreadFrom && SeveralProcessors();
  thread = thread && call->writing;
  uint64_t setting = call->settings.chunkBytes;
  uint64_t batchBytes = setting;
  if (setting == kChunkByImage) {
    setting = thread ? kWriterChunkBytes : kCallerChunkBytes;
    batchBytes = thread ? kWriterChunkBytes : kCallerBatchBytes;
  }
  // Room for the held headers, the rows and the bytes after the pixels;
  // never less than one row.
  uint64_t needed = (call->sized ? OutputSizeOfSizedInput(call) - BfOffBits(call->headers)
                                 : pixelBytes) +
                    call->prefixHeld;
  if (needed < kSmallestChunk) needed = kSmallestChunk;
  uint64_t chunkBytes = setting < needed ? setting : needed;
  if (chunkBytes < stride) chunkBytes = stride;
  if (batchBytes > chunkBytes) batchBytes = chunkBytes;
  uint64_t rowsPerBatch = batchBytes < stride ? 1 : batchBytes / stride;
  if (call->settings.chunkBytes == kChunkByImage && !thread && rowsPerBatch < height) {
    // As few reads as batches of that size allow, the rows shared out
    // evenly among them: 512 x 512 in six reads, not six and a short one.
    const uint64_t batches = (pixelBytes + batchBytes - 1) / batchBytes;
    rowsPerBatch = (height + batches - 1) / batches;
  }
  const uint64_t batchRows = rowsPerBatch < height ? rowsPerBatch : height;
  if (choice == WriterChoice::kAuto && pixelBytes <= chunkBytes) thread = false;
  // On a 32-bit system, blocks for very wide rows may be sizes it can't
  // hold at all; a window of one chunk holds both in one block.
  if ((batchRows + 2) * stride + 64 + chunkBytes + 64 > SIZE_MAX) {
    printf("Error: Memory allocation failed for row %d\n", RowIndexOfStoredRow(call->headers, 0));
    return false;
  }
  if (!call->sized && !ReadAhead(call, static_cast<size_t>(batchRows))) return false;
  if (!AllocateRowWindow(call->headers, static_cast<size_t>(batchRows),
                         static_cast<size_t>(chunkBytes), thread ? 3 : 1, &call->window))
    return false;
  call->writer.chunks = call->window.chunks;
  call->writer.chunkCount = call->window.chunkCount;
  PlaceHeldPrefix(call);
  if (thread) StartWriterThread(&call->writer);
  return true;
}

// Step 4-8, row by row: stored rows are read in batches into the window,
// after the two read before them, and each is embossed into the output as
// soon as the row after it is in.
bool ReadAndEmbossRows(Call* call) {
  const size_t stride = Stride(call);
  const size_t height = static_cast<size_t>(ImageHeight(call->headers));
  const StoredRows layout{RowBytes(call->headers) / 3, stride, height,
                          !IsTopDown(call->headers)};
  const EmbossRowFunction embossRow = SelectEmbossRow(call->settings.path);
  uint8_t* const block = call->window.rows;
  const uint8_t* kept = nullptr;  // where rows next - keptRows .. next - 1 are
  size_t keptRows = 0;
  size_t embossed = 0;  // rows before this one are in the output
  uint64_t offset = BfOffBits(call->headers);  // of row `next`, in both files
  for (size_t next = 0; next < height;) {
    const size_t count = call->window.batchRows < height - next ? call->window.batchRows
                                                                : height - next;
    // The read lands where its address matches its file offset modulo 64,
    // for the system's fastest copy, with the kept rows moved before it.
    uint8_t* at = AlignedTo(block + 2 * stride, offset);
    if (keptRows > 0) memmove(at - keptRows * stride, kept, keptRows * stride);
    const size_t size = count * stride;
    bool failed = false;
    const size_t got = ReadInput(call, at, size, &failed);
    const size_t whole = WholeRows(call->headers, count, got);
    if (whole < count || (failed && got < size && next + count < height)) {
      call->readErrorRow = static_cast<int32_t>(next + whole);
      return false;
    }
    if (got < size) memset(at + got, 0, size - got);  // the last row's missing padding

    // Every row but the last read is ready; at the end, all of them.
    const size_t ready = next + count == height ? height : next + count - 1;
    const uint8_t* src = at - (next - embossed) * stride;
    uint64_t outOffset = offset - (next - embossed) * stride;
    while (call->writing && embossed < ready) {
      OutputChunk* chunk = Room(call, outOffset, stride);
      const size_t fit = (call->window.chunkBytes - chunk->size) / stride;
      const size_t rows = fit < ready - embossed ? fit : ready - embossed;
      EmbossStoredRows(embossRow, layout, src, embossed, rows, chunk->data + chunk->size);
      chunk->size += rows * stride;
      src += rows * stride;
      outOffset += rows * stride;
      embossed += rows;
    }
    embossed = ready;
    keptRows = next + count < 2 ? next + count : 2;
    kept = at + size - keptRows * stride;
    next += count;
    offset += size;
  }
  return true;
}

// The bytes after the pixel array, as far as the input goes, copied into
// the output through its chunks.
void CopyTrailer(Call* call) {
  uint64_t offset = PixelDataEnd(call->headers);
  for (;;) {
    OutputChunk* chunk = Room(call, offset, 1);
    const size_t room = call->window.chunkBytes - chunk->size;
    bool failed = false;
    const size_t got = ReadInput(call, chunk->data + chunk->size, room, &failed);
    chunk->size += got;
    offset += got;
    call->trailerSize += got;
    if (failed) call->trailerFailed = true;
    if (got < room) return;
  }
}

// Steps 9-11: the last chunk out, the writer joined, and the output put in
// place. Prints the write message, if any.
bool FinishOutput(Call* call) {
  HandOver(call);
  StopWriter(&call->writer, false);
  if (call->writer.failed) {
    PrintWriteError(call->headers, call->writer.firstUnwritten,
                    PixelDataEnd(call->headers) + call->trailerSize);
    return false;
  }
  if (!CommitOutputFile(&call->output)) {
    call->writer.error = errno;
    printf("Error: Cannot write output file\n");
    return false;
  }
  return true;
}

}  // namespace

int EmbossFile(const wchar_t* inputPath, const wchar_t* outputPath,
               const EmbossSettings& settings) {
  Call call = {};
  call.settings = settings;
  call.input = -1;
  call.output.fd = -1;
  call.writer.fd = -1;
  call.readErrorRow = -1;
  bool done = OpenInput(&call, inputPath);
  if (done) {
    PrepareOutput(&call, outputPath);
    done = CopyHeadersAndGap(&call) && AllocateWindow(&call) && ReadAndEmbossRows(&call);
    // Where the file's size says nothing follows the pixels, no read is
    // made to find its end. A file that grows meanwhile is embossed as it
    // was when its size was taken; one that shrinks fails at its rows.
    if (done && !(call.sized && call.inputSize <= PixelDataEnd(call.headers)))
      CopyTrailer(&call);
    // The input is closed before the output is put in place, so that a
    // system that locks open files can replace the input itself.
    CloseFile(call.input);
    call.input = -1;
    if (call.readErrorRow >= 0) PrintReadError(call.headers, call.readErrorRow);
    // Reading failed where nothing can be said about a row: the bytes after
    // the pixels would be cut short.
    done = done && !call.trailerFailed;
  }
  if (done) {
    printf("Input image loaded successfully\n");
    printf("Applying emboss filter...\n");
    if (call.outputPathFailed) printf("Error: Memory allocation failed\n");
    done = call.outputOpen && FinishOutput(&call);
  }
  ReleaseCall(&call);
  fflush(stdout);
  // A failed write leaves its errno for the caller, after the clean-up
  // (0 when the system gave none).
  if (!done && (call.writer.failed || call.writer.error != 0)) errno = call.writer.error;
  return done ? KESTROVIN_OK : KESTROVIN_FAILED;
}

}  // namespace kestrovin

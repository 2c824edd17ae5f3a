#include "api/emboss_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "api/output_file.h"
#include "api/path.h"
#include "api/row_tables.h"
#include "bitmap/bitmap.h"
#include "kestrovin.h"

namespace kestrovin {
namespace {

// Everything one call holds; ReleaseCall gives all of it back, whatever step
// the call reached.
struct Call {
  PathChar* inputName;
  PathChar* outputName;
  FILE* input;
  uint8_t* spool;  // an unsized input's bytes after the headers, or null
  size_t spoolSize;
  BitmapHeaders headers;
  BitmapExtras extras;
  RowTables tables;
  OutputFile output;
};

void ReleaseCall(Call* call) {
  if (call->input != nullptr) fclose(call->input);
  free(call->spool);  // after the stream that may be reading it
  DiscardOutputFile(&call->output);
  ReleaseRowTables(&call->tables);
  ReleaseBitmapExtras(&call->extras);
  free(call->inputName);
  free(call->outputName);
}

// A path that can't be converted is a file that can't be opened; only a
// scratch buffer the heap refused gets a line.
bool ConvertPathOrReport(const wchar_t* widePath, PathChar** nativePath) {
  const PathConversion result = ConvertPath(widePath, nativePath);
  if (result == PathConversion::kOutOfMemory)
    printf("Error: Memory allocation failed\n");
  return result == PathConversion::kConverted;
}

// Replaces an input of unknown size (a pipe, a device) by a stream over its
// bytes after the headers, read as far as they really go, once they hold
// every row. Without memory streams (Windows), such an input is read as it
// comes, and a lying header ends in an allocation message instead.
bool SpoolUnsizedInput(Call* call) {
#if defined(_WIN32)
  (void)call;
  return true;
#else
  if (!ReadUpTo(call->input, UINT64_MAX, &call->spool, &call->spoolSize)) {
    printf("Error: Memory allocation failed\n");
    return false;
  }
  const uint64_t fileSize = kFileHeaderSize + kInfoHeaderSize + call->spoolSize;
  if (!CheckPixelDataSize(call->headers, fileSize)) return false;
  // Not empty: the check above wants at least one row's bytes.
  fclose(call->input);
  call->input = fmemopen(call->spool, call->spoolSize, "rb");
  if (call->input == nullptr) {
    printf("Error: Memory allocation failed\n");
    return false;
  }
  return true;
#endif
}

bool ReadInput(Call* call, const wchar_t* inputPath) {
  if (!ConvertPathOrReport(inputPath, &call->inputName)) return false;
  call->input = OpenInputFile(call->inputName);
  if (call->input == nullptr) return false;
  if (!ReadBitmapHeaders(call->input, &call->headers)) return false;

  const int32_t height = ImageHeight(call->headers);
  printf("Input image: %dx%d pixels\n", BiWidth(call->headers), height);

  // The file must hold every row before any memory is asked for them. A pipe
  // or a device can't tell its size, so what follows its headers is taken in
  // first, only as far as it really goes, and the rows are read from that.
  struct stat info;
  const bool sized = fstat(fileno(call->input), &info) == 0 && S_ISREG(info.st_mode);
  if (sized && !CheckPixelDataSize(call->headers, static_cast<uint64_t>(info.st_size)))
    return false;
  if (!sized && !SpoolUnsizedInput(call)) return false;

  if (!AllocateRowTables(RowBytes(call->headers), height, &call->tables))
    return false;
  if (!ReadPixelRows(call->input, call->headers, call->tables.source,
                     &call->extras))
    return false;

  fclose(call->input);
  call->input = nullptr;
  free(call->spool);
  call->spool = nullptr;
  printf("Input image loaded successfully\n");
  return true;
}

bool WriteOutput(Call* call, const wchar_t* outputPath) {
  if (!ConvertPathOrReport(outputPath, &call->outputName)) return false;
  if (!OpenOutputFile(call->outputName, &call->output)) return false;
  // Both streams keep the default buffer: a row larger than it goes mostly
  // straight to read() or write() anyway, while no buffer would cost narrow
  // images a system call per row, and larger ones measured no faster.
  if (!WriteBitmap(call->output.stream, call->headers, call->extras,
                   call->tables.destination))
    return false;
  if (!CommitOutputFile(&call->output)) {
    printf("Error: Cannot write output file\n");
    return false;
  }
  return true;
}

}  // namespace

int EmbossFile(const wchar_t* inputPath, const wchar_t* outputPath,
               EmbossPath path) {
  Call call = {};
  bool done = ReadInput(&call, inputPath);
  if (done) {
    printf("Applying emboss filter...\n");
    EmbossRows(call.tables.source, BiWidth(call.headers),
               ImageHeight(call.headers), call.tables.destination, path);
    done = WriteOutput(&call, outputPath);
  }
  ReleaseCall(&call);
  fflush(stdout);
  return done ? KESTROVIN_OK : KESTROVIN_FAILED;
}

}  // namespace kestrovin

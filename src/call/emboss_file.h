// One whole call: read, emboss, write. Kestrovin is this with the default
// settings; tests and benchmarks can choose the row function, the size of
// the chunks and whether the writes get a thread of their own.
#ifndef KESTROVIN_CALL_EMBOSS_FILE_H
#define KESTROVIN_CALL_EMBOSS_FILE_H

#include <stddef.h>
#include <wchar.h>

#include "filter/emboss.h"

namespace kestrovin {

enum class WriterChoice {
  kAuto,    // a thread where there are two processors, more than one chunk and
            // at least kWriterThreadFrom bytes of pixels (call/row_window.h)
  kThread,  // a thread whenever one can be had
  kCaller,  // every write on the caller's thread
};

// chunkBytes for a chunk chosen by the image and the writer (call/row_window.h).
constexpr size_t kChunkByImage = 0;

struct EmbossSettings {
  EmbossPath path = EmbossPath::kBest;
  size_t chunkBytes = kChunkByImage;  // else rows are read and written this much at a time
  WriterChoice writer = WriterChoice::kAuto;
};

int EmbossFile(const wchar_t* inputPath, const wchar_t* outputPath,
               const EmbossSettings& settings = EmbossSettings{});

}  // namespace kestrovin

#endif  // KESTROVIN_CALL_EMBOSS_FILE_H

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
  kAuto,    // a thread where there are two processors and more than one chunk
  kThread,  // a thread whenever one can be had
  kCaller,  // every write on the caller's thread
};

struct EmbossSettings {
  EmbossPath path = EmbossPath::kBest;
  size_t chunkBytes = size_t(1) << 20;  // rows are read and written this much at a time
  WriterChoice writer = WriterChoice::kAuto;
};

int EmbossFile(const wchar_t* inputPath, const wchar_t* outputPath,
               const EmbossSettings& settings = EmbossSettings{});

}  // namespace kestrovin

#endif  // KESTROVIN_CALL_EMBOSS_FILE_H

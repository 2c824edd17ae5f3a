// The exported call: Kestrovin with the default settings, and nothing else.
#include "kestrovin.h"

#include "call/emboss_file.h"

extern "C" int Kestrovin(const wchar_t* inputPath, const wchar_t* outputPath) {
  return kestrovin::EmbossFile(inputPath, outputPath);
}

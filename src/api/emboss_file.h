// One whole call: read, emboss, write. Kestrovin is this with the fastest
// filter; tests can choose the reference filter.
#ifndef KESTROVIN_API_EMBOSS_FILE_H
#define KESTROVIN_API_EMBOSS_FILE_H

#include <wchar.h>

#include "filter/emboss.h"

namespace kestrovin {

int EmbossFile(const wchar_t* inputPath, const wchar_t* outputPath,
               EmbossPath path);

}  // namespace kestrovin

#endif  // KESTROVIN_API_EMBOSS_FILE_H

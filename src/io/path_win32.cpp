// Wide paths on Windows: the UTF-16 argument is checked and copied, since
// the wide-character file calls take it as it is.
#include "io/path.h"

#include <stdint.h>
#include <stdlib.h>

namespace kestrovin {

PathConversion ConvertPath(const wchar_t* widePath, PathChar** nativePath) {
  *nativePath = nullptr;
  if (widePath == nullptr) return PathConversion::kUnusable;
  const size_t length = wcslen(widePath);
  // A surrogate must be the high half of a pair followed by its low half; an
  // unpaired one is no character and names no file.
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = static_cast<uint32_t>(widePath[i]);
    if (c >= 0xDC00 && c <= 0xDFFF) return PathConversion::kUnusable;
    if (c >= 0xD800 && c <= 0xDBFF) {
      const uint32_t next = static_cast<uint32_t>(widePath[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF) return PathConversion::kUnusable;
      ++i;
    }
  }
  if (length > SIZE_MAX / sizeof(wchar_t) - 1) return PathConversion::kOutOfMemory;
  wchar_t* out = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (out == nullptr) return PathConversion::kOutOfMemory;
  wmemcpy(out, widePath, length + 1);
  *nativePath = out;
  return PathConversion::kConverted;
}

}  // namespace kestrovin

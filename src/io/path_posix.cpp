// Wide paths on POSIX systems: each wchar_t is one UTF-32 code point,
// written out as the UTF-8 bytes the file calls take.
#include "io/path.h"

#include <stdint.h>
#include <stdlib.h>

namespace kestrovin {

PathConversion ConvertPath(const wchar_t* widePath, PathChar** nativePath) {
  *nativePath = nullptr;
  if (widePath == nullptr) return PathConversion::kUnusable;
  const size_t length = wcslen(widePath);
  // No code point takes more than 4 bytes of UTF-8; the check keeps the
  // product from wrapping for a length no real string can have.
  if (length > (SIZE_MAX - 1) / 4) return PathConversion::kOutOfMemory;
  char* out = static_cast<char*>(malloc(4 * length + 1));
  if (out == nullptr) return PathConversion::kOutOfMemory;

  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = static_cast<uint32_t>(widePath[i]);
    if (c < 0x80) {
      out[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      out[n++] = static_cast<char>(0xC0 | (c >> 6));
      out[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) {  // a surrogate is no code point
        free(out);
        return PathConversion::kUnusable;
      }
      out[n++] = static_cast<char>(0xE0 | (c >> 12));
      out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
      out[n++] = static_cast<char>(0xF0 | (c >> 18));
      out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      free(out);
      return PathConversion::kUnusable;
    }
  }
  out[n] = '\0';
  *nativePath = out;
  return PathConversion::kConverted;
}

}  // namespace kestrovin

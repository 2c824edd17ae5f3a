#include "io/path.h"

#include <stdint.h>
#include <stdlib.h>

namespace kestrovin {

#if defined(_WIN32)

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

#else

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

#endif

}  // namespace kestrovin

// kestrovin: emboss one BMP file from the command line.
//
//   kestrovin INPUT.bmp OUTPUT.bmp   emboss INPUT into OUTPUT
//   kestrovin                        emboss the bundled sample image into
//                                    ./sample-embossed.bmp
//   kestrovin --help
//
// Exits 0 when the library returned 999, 1 otherwise. The library prints its
// own progress and error lines; this program adds only usage errors (on
// standard error) and, for the sample, where the result went. On Windows
// the paths come from the wide command line.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kestrovin.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

const char kUsage[] =
    "Usage: kestrovin INPUT.bmp OUTPUT.bmp\n"
    "       kestrovin\n"
    "\n"
    "Embosses an uncompressed 24-bit BMP file with a fixed 3x3 kernel and\n"
    "writes the result, keeping the input's headers. OUTPUT may be INPUT.\n"
    "With no arguments, embosses the bundled sample image into\n"
    "sample-embossed.bmp in the current directory.\n"
    "Exit status: 0 on success, 1 on any failure.\n";

// File names on Linux are bytes, and almost always UTF-8; the library takes
// UTF-32. Returns null for bytes that are not UTF-8.
wchar_t* DecodeUtf8(const char* text) {
  const size_t length = strlen(text);
  wchar_t* out = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = 0;
  while (*p != 0) {
    uint32_t c = *p;
    int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (extra < 0 || c > 0xF4) break;
    c &= 0x7Fu >> extra;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        extra = -1;
        break;
      }
      c = (c << 6) | (p[i] & 0x3Fu);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (extra < 0 || c < kSmallest[extra] || c > 0x10FFFF ||
        (c >= 0xD800 && c <= 0xDFFF))
      break;
    out[n++] = static_cast<wchar_t>(c);
    p += extra + 1;
  }
  if (*p != 0) {
    free(out);
    return nullptr;
  }
  out[n] = L'\0';
  return out;
}

int Emboss(const char* input, const char* output) {
  wchar_t* wideInput = DecodeUtf8(input);
  wchar_t* wideOutput = DecodeUtf8(output);
  int status = KESTROVIN_FAILED;
  if (wideInput == nullptr || wideOutput == nullptr)
    fprintf(stderr, "kestrovin: a path is not valid UTF-8\n");
  else
    status = Kestrovin(wideInput, wideOutput);
  free(wideInput);
  free(wideOutput);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 1) {
    const char* output = "sample-embossed.bmp";
    if (Emboss(KESTROVIN_SAMPLE, output) != KESTROVIN_OK) return 1;
    printf("Embossed %s into ./%s\n", KESTROVIN_SAMPLE, output);
    return 0;
  }
  if (argc != 3) {
    fputs(kUsage, stderr);
    return 1;
  }
#if defined(_WIN32)
  // Windows hands main its arguments in the ANSI code page, which can't
  // hold every file name; the wide command line holds them all.
  int wideCount = 0;
  wchar_t** wideArgs = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  int status = KESTROVIN_FAILED;
  if (wideArgs != nullptr && wideCount == 3) status = Kestrovin(wideArgs[1], wideArgs[2]);
  LocalFree(wideArgs);
  return status == KESTROVIN_OK ? 0 : 1;
#else
  return Emboss(argv[1], argv[2]) == KESTROVIN_OK ? 0 : 1;
#endif
}

// Fixtures and helpers shared by the tests: bitmap files built in code, an
// independent embossing of them, stdout capture, and resource counts.
#ifndef KESTROVIN_TESTS_TEST_SUPPORT_H
#define KESTROVIN_TESTS_TEST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kestrovin.h"

namespace kestrovin_test {

using Bytes = std::vector<uint8_t>;

// An image held top row first, width * 3 bytes a row, blue green red.
struct Image {
  int width = 0;
  int height = 0;
  Bytes pixels;
  uint8_t* Pixel(int x, int y) { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
  const uint8_t* Pixel(int x, int y) const {
    return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 3];
  }
};

// An asymmetric image whose channels differ from each other and from pixel
// to pixel, so a flip, a shift or a channel swap changes the result.
Image PatternImage(int width, int height, uint32_t seed = 1);
Image UniformImage(int width, int height, uint8_t blue, uint8_t green, uint8_t red);

// The filter computed the way it is defined: nine single-precision taps per
// channel in row-major order, offset 128, clamped, rounded by +0.5 and
// truncation. Written apart from the library, as the oracle it is held to.
Image EmbossOracle(const Image& source);

// How a bitmap file is laid out. The defaults give the common 54-byte file.
struct BmpLayout {
  bool topDown = false;
  uint32_t biSize = 40;
  Bytes afterInfoHeader;  // bytes between the 40-byte info header and the pixels
  Bytes trailer;          // bytes after the pixel array
  bool dropLastPadding = false;
};

Bytes EncodeBmp(const Image& image, const BmpLayout& layout = {});
// The image that a file produced by EncodeBmp(image, layout) decodes to.
Image DecodeBmpPixels(const Bytes& file, const BmpLayout& layout, int width, int height);

// What a successful call must write for the file EncodeBmp(image, layout):
// every byte before the pixels and after them as read (the headers too, with
// a bfSize that may not match the padded output), the embossed rows between.
Bytes ExpectedOutput(const Image& image, const BmpLayout& layout = {});

// Little-endian field patching for "a valid header with one field changed".
void Put16(Bytes& file, size_t offset, uint16_t value);
void Put32(Bytes& file, size_t offset, uint32_t value);

// A fresh directory, removed with its contents at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const;  // entries, sorted

 private:
  std::string path_;
};

// The entries of a directory, sorted, without "." and "..".
std::vector<std::string> DirectoryNames(const std::string& path);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
bool FileExists(const std::string& path);

std::wstring Widen(const std::string& utf8);  // UTF-8 to UTF-32 (UTF-16 on Windows)

struct CallResult {
  int status;
  std::string out;  // everything printed on standard output
  long long heapRequested = 0;  // bytes the call asked the heap for
};

using EmbossCall = int (*)(const wchar_t* inputPath, const wchar_t* outputPath);

// Runs the call with standard output captured. Also checks, with gtest
// expectations, that the call left no file descriptor open and no heap
// block or byte allocated.
CallResult CaptureCall(EmbossCall call, const wchar_t* input, const wchar_t* output);

inline CallResult CallKestrovinWide(const wchar_t* input, const wchar_t* output) {
  return CaptureCall(Kestrovin, input, output);
}

inline CallResult CallKestrovin(const std::string& input, const std::string& output) {
  const std::wstring in = Widen(input);
  const std::wstring out = Widen(output);
  return CaptureCall(Kestrovin, in.c_str(), out.c_str());
}

// How many lines of `out` are "Error: " lines.
size_t CountErrorLines(const std::string& out);

// Starts and joins one thread. The C library keeps a finished thread's stack
// and thread-local blocks for the next one, so after this a call's writer
// thread reuses them rather than seeming to leak them. CaptureCall does it.
void FillThreadCaches();

// Heap blocks this process holds (heap_counter.cpp), or 0 in builds whose
// sanitizer counts leaks itself.
long LiveHeapBlocks();
int OpenDescriptorCount();

}  // namespace kestrovin_test

#endif  // KESTROVIN_TESTS_TEST_SUPPORT_H

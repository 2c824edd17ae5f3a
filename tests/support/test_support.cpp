/*
 * Builds 24-bit bitmap files in memory, works out what an embossing call must write for them, and
 * runs such a call under observation. EncodeBmp and DecodeBmpPixels place rows by the same stride
 * and row order, and ExpectedOutput passes the result of EmbossOracle back through EncodeBmp.
 * CaptureCall points the process's standard output at a temporary file, so two captures must not
 * overlap; it also compares descriptor and heap counts taken before and after the call. The file
 * helpers take UTF-8 names, which on Windows go through Widen first.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#endif

#include <gtest/gtest.h>

#include "heap_control.h"


namespace kestrovin_test {

Image PatternImage(int width, int height, uint32_t seed) {
  Image image{width, height, Bytes(size_t(width) * size_t(height) * 3)};
  // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same pixels on every platform.
  uint32_t state = seed * 2654435761u + 12345u;
  for (auto& byte : image.pixels) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    byte = uint8_t(state >> 24);
  }
  return image;
}

Image UniformImage(int width, int height, uint8_t blue, uint8_t green, uint8_t red) {
  Image image{width, height, Bytes(size_t(width) * size_t(height) * 3)};
  for (size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = blue;
    image.pixels[i + 1] = green;
    image.pixels[i + 2] = red;
  }
  return image;
}

Image EmbossOracle(const Image& source) {
  // The weights add up to 1, so a flat area keeps its value and gains just the offset: 100 becomes
  // 228, and 200 is clamped to 255.
  static const float kKernel[9] = {-2, -1, 0, -1, 1, 1, 0, 1, 2};
  Image out{source.width, source.height, Bytes(source.pixels.size())};
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      float sums[3] = {0.0f, 0.0f, 0.0f};  // red, green, blue
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          // Taps beyond an edge read the nearest edge pixel. In an image one pixel wide, the three
          // columns all read that same pixel.
          const int yy = std::clamp(y + r - 1, 0, source.height - 1);
          const int xx = std::clamp(x + c - 1, 0, source.width - 1);
          const uint8_t* p = source.Pixel(xx, yy);
          const float w = kKernel[r * 3 + c];
          sums[0] += float(p[2]) * w;
          sums[1] += float(p[1]) * w;
          sums[2] += float(p[0]) * w;
        }
      }
      uint8_t* q = out.Pixel(x, y);
      for (int k = 0; k < 3; ++k) {
        const float v = sums[k] + 128.0f;
        // The clamp comes before the cast because converting an out-of-range float to uint8_t is
        // undefined. A sum of -200 gives v = -72 and stores 0; a sum of 200 gives 328 and stores
        // 255.
        const uint8_t byte = v < 0.0f ? 0 : v > 255.0f ? 255 : uint8_t(int(v + 0.5f));
        // The sums run red first while pixels are stored blue first, so the index is reversed.
        q[2 - k] = byte;
      }
    }
  }
  return out;
}

Bytes ExpectedOutput(const Image& image, const BmpLayout& layout) {
  // The expected file has full padding after its last row even where the input leaves it out. A 5
  // x 3 image without it is 101 bytes long, but 102 are expected.
  BmpLayout padded = layout;
  padded.dropLastPadding = false;
  Bytes expected = EncodeBmp(EmbossOracle(image), padded);
  const Bytes input = EncodeBmp(image, layout);
  // This puts back the input's own headers, including its file size field, which the padded
  // encoding would otherwise have changed. The 54 bytes are the 14-byte file header and the
  // 40-byte info header.
  std::copy_n(input.begin(), 54, expected.begin());
  return expected;
}

void Put16(Bytes& file, size_t offset, uint16_t value) {
  // Low byte first: 0x4142 is stored as 42 41. The file must already reach past offset + 1, as
  // nothing here grows it.
  file[offset] = uint8_t(value);
  file[offset + 1] = uint8_t(value >> 8);
}

void Put32(Bytes& file, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) file[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

namespace {
// Rounds the row up to a multiple of four bytes: width 5 needs 15 and takes 16, width 4 needs 12
// and takes 12.
size_t Stride(int width) { return (size_t(width) * 3 + 3) / 4 * 4; }
}  // namespace

Bytes EncodeBmp(const Image& image, const BmpLayout& layout) {
  const size_t stride = Stride(image.width);
  const size_t offset = 14 + 40 + layout.afterInfoHeader.size();
  Bytes file(offset, 0);
  file[0] = 'B';
  file[1] = 'M';
  Put32(file, 10, uint32_t(offset));
  // The size is written as given and isn't checked against afterInfoHeader. A layout claiming 124
  // must itself supply the 84 bytes beyond the first 40.
  Put32(file, 14, layout.biSize);
  Put32(file, 18, uint32_t(image.width));
  // A negative height marks a file whose rows run from the top down.
  Put32(file, 22, uint32_t(layout.topDown ? -image.height : image.height));
  Put16(file, 26, 1);
  Put16(file, 28, 24);
  Put32(file, 34, uint32_t(stride * size_t(image.height)));
  Put32(file, 38, 2835);
  Put32(file, 42, 2835);
  std::copy(layout.afterInfoHeader.begin(), layout.afterInfoHeader.end(), file.begin() + 54);
  for (int k = 0; k < image.height; ++k) {
    // Bottom-up files store the last image row first: with height 3, k = 0, 1, 2 writes rows 2, 1,
    // 0.
    const int y = layout.topDown ? k : image.height - 1 - k;
    const uint8_t* row = image.Pixel(0, y);
    file.insert(file.end(), row, row + size_t(image.width) * 3);
    const bool last = k == image.height - 1;
    if (!(last && layout.dropLastPadding))
      file.insert(file.end(), stride - size_t(image.width) * 3, 0);
  }
  file.insert(file.end(), layout.trailer.begin(), layout.trailer.end());
  // The total is known only once the rows and trailer are in place, so this field is filled last.
  Put32(file, 2, uint32_t(file.size()));
  return file;
}

// Trusts the layout and dimensions passed in rather than the headers in the file. Only pixel bytes
// are copied, so a missing last padding does no harm, but the last row's pixels must be there.
Image DecodeBmpPixels(const Bytes& file, const BmpLayout& layout, int width, int height) {
  Image image{width, height, Bytes(size_t(width) * size_t(height) * 3)};
  const size_t offset = 14 + 40 + layout.afterInfoHeader.size();
  for (int k = 0; k < height; ++k) {
    const int y = layout.topDown ? k : height - 1 - k;
    const size_t at = offset + size_t(k) * Stride(width);
    std::copy_n(file.begin() + long(at), size_t(width) * 3, image.Pixel(0, y));
  }
  return image;
}

#if defined(_WIN32)
// Windows has no mkdtemp; names are unique by process, time and a counter.
// The tree is removed through the wide calls, since tests name files
// outside any code page.
TempDir::TempDir() {
  static unsigned counter = 0;
  char base[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof base, base);
  if (length == 0 || length > MAX_PATH) abort();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[MAX_PATH + 64];
    snprintf(name, sizeof name, "%skestrovin-test-%lu-%lu-%u", base, GetCurrentProcessId(),
             GetTickCount(), counter++);
    if (CreateDirectoryA(name, nullptr)) {
      path_ = name;
      return;
    }
  }
  abort();
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code error;
  std::filesystem::remove_all(std::filesystem::path(Widen(path_)), error);
  if (error) fprintf(stderr, "could not remove %s\n", path_.c_str());
}
#else
TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char name[] = "/tmp/kestrovin-test-XXXXXX";
  const char* made = mkdtemp(name);
  if (made == nullptr) abort();
  path_ = made;
}

TempDir::~TempDir() {
  const std::string command = "rm -rf '" + path_ + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
}
#endif

std::vector<std::string> TempDir::Names() const { return DirectoryNames(path_); }

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  // A directory that can't be opened gives the same empty list as an empty one.
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order, and the tests compare against fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

// File names are UTF-8 here; Windows takes them as UTF-16 paths.
#if defined(_WIN32)
static std::filesystem::path NativePath(const std::string& utf8) { return Widen(utf8); }
#else
static const std::string& NativePath(const std::string& utf8) { return utf8; }
#endif

// A file that can't be opened reads as empty, so check the call's status before comparing two
// files that it wrote.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(NativePath(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
  // Binary mode keeps Windows from turning each 0x0A byte of pixel data into two bytes.
  std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

bool FileExists(const std::string& path) {
#if defined(_WIN32)
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat info;
  // lstat looks at a link itself, so a link to a missing target still counts as existing.
  return lstat(path.c_str(), &info) == 0;
#endif
}

// Expects well-formed UTF-8: a sequence cut short at the end would be read past the string. The
// lead byte tells how many bytes follow; for C3 A9 that is one, and (0x03 << 6) | 0x29 gives
// U+00E9.
std::wstring Widen(const std::string& utf8) {
  std::wstring out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = uint8_t(utf8[i]);
    const int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    uint32_t code = c & (0x7Fu >> extra);
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (uint8_t(utf8[i + size_t(k)]) & 0x3Fu);
#if defined(_WIN32)  // UTF-16: past U+FFFF, a surrogate pair
    if (code >= 0x10000) {
      // For U+1F600 the remainder is 0xF600, which gives the pair D83D DE00.
      out.push_back(wchar_t(0xD800 + ((code - 0x10000) >> 10)));
      code = 0xDC00 + ((code - 0x10000) & 0x3FF);
    }
#endif
    out.push_back(wchar_t(code));
    i += size_t(extra) + 1;
  }
  return out;
}

int OpenDescriptorCount() {
#if defined(_WIN32)
  // Every file the call opens holds a handle, whether or not a C stream
  // wraps it.
  DWORD handles = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &handles) ? int(handles) : -1;
#else
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the directory stream itself
#endif
}


// A new file that is removed when closed. Windows' tmpfile may hand two
// processes the same file, so there the name comes from GetTempFileName,
// which creates it.
static FILE* OpenCaptureFile() {
#if defined(_WIN32)
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(directory, L"kes", 0, name) == 0)
    return nullptr;
  // The "D" flag deletes the file on close, and "b" keeps the captured bytes untranslated.
  return _wfopen(name, L"w+bD");
#else
  return tmpfile();
#endif
}

size_t CountErrorLines(const std::string& out) {
  size_t count = 0;
  // Only a match at the start of the text or just after a newline counts, so the same words in
  // mid-line are passed over.
  for (size_t at = 0; (at = out.find("Error: ", at)) != std::string::npos; ++at)
    count += at == 0 || out[at - 1] == '\n';
  return count;
}

void FillThreadCaches() {
  // The static's initializer runs once per process, so later calls cost nothing.
  static const bool filled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)filled;
}

CallResult CaptureCall(EmbossCall call, const wchar_t* input, const wchar_t* output) {
  // Has to come before the first heap reading, or blocks kept for the thread would look like a
  // leak.
  FillThreadCaches();
  // Text still buffered from earlier output would otherwise land in the capture file.
  fflush(stdout);
  FILE* capture = OpenCaptureFile();
  if (capture == nullptr) abort();
  // The duplicate is made before the first count and closed after the second, so it appears in
  // both. The same holds for the capture file.
  const int saved = dup(STDOUT_FILENO);
  const int before = OpenDescriptorCount();
  dup2(fileno(capture), STDOUT_FILENO);
  // The two heap readings sit right around the call, so that the capture's own allocations stay
  // out of the difference.
  const HeapTally heapBefore = HeapNow();
  const int status = call(input, output);
  const HeapTally heapAfter = HeapNow();
  // The call flushed its lines itself; anything still buffered would show as
  // missing output here.
  dup2(saved, STDOUT_FILENO);
  const int after = OpenDescriptorCount();
  close(saved);
  EXPECT_EQ(before, after) << "the call left a file descriptor open";
  EXPECT_EQ(heapBefore.blocks, heapAfter.blocks) << "the call left heap blocks allocated";
  EXPECT_EQ(heapBefore.bytes, heapAfter.bytes) << "the call left heap bytes allocated";

  std::string out;
  // Both descriptors share one file position, which the call's output has moved to the end.
  rewind(capture);
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, capture)) > 0) out.append(buffer, got);
  fclose(capture);
  return {status, out, heapAfter.requested - heapBefore.requested};
}


}  // namespace kestrovin_test

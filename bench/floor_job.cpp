// floor_job INPUT.bmp OUTPUT.bmp: the least a call must do, as a yardstick.
// The same streams and buffering, the same two tables and one block per row,
// the same reads, lines and writes as the library, with memcpy in place of
// the filter, so its output is the input. Handles what the benchmark feeds
// it: a 24-bit file with no bytes after the pixels.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_job INPUT.bmp OUTPUT.bmp\n");
    return 2;
  }
  FILE* input = fopen(argv[1], "rb");
  if (input == nullptr) return 1;
  uint8_t headers[54];
  if (fread(headers, 14, 1, input) != 1 || fread(headers + 14, 40, 1, input) != 1) return 1;
  const int32_t width = static_cast<int32_t>(Load32(headers + 18));
  const int32_t biHeight = static_cast<int32_t>(Load32(headers + 22));
  const int32_t height = biHeight < 0 ? -biHeight : biHeight;
  const uint32_t offset = Load32(headers + 10);
  printf("Input image: %dx%d pixels\n", width, height);
  struct stat info;
  if (fstat(fileno(input), &info) != 0 || width <= 0 || height <= 0 || offset < 54) return 1;

  const size_t rowBytes = static_cast<size_t>(width) * 3;
  const size_t padding = (4 - rowBytes % 4) % 4;
  const size_t rows = static_cast<size_t>(height);
  uint8_t** source = static_cast<uint8_t**>(calloc(rows, sizeof(uint8_t*)));
  uint8_t** destination = static_cast<uint8_t**>(calloc(rows, sizeof(uint8_t*)));
  if (source == nullptr || destination == nullptr) return 1;
  for (size_t i = 0; i < rows; ++i) {
    source[i] = static_cast<uint8_t*>(malloc(rowBytes));
    destination[i] = static_cast<uint8_t*>(malloc(rowBytes));
    if (source[i] == nullptr || destination[i] == nullptr) return 1;
  }
  const size_t gapSize = offset - 54;
  uint8_t* gap = static_cast<uint8_t*>(malloc(gapSize + 1));
  if (gap == nullptr || (gapSize != 0 && fread(gap, gapSize, 1, input) != 1)) return 1;
  uint8_t skipped[3];
  for (size_t k = 0; k < rows; ++k) {
    const size_t i = biHeight < 0 ? k : rows - 1 - k;
    if (fread(source[i], rowBytes, 1, input) != 1) return 1;
    if (padding != 0) (void)fread(skipped, 1, padding, input);
  }
  fclose(input);
  printf("Input image loaded successfully\n");
  printf("Applying emboss filter...\n");

  for (size_t i = 0; i < rows; ++i) memcpy(destination[i], source[i], rowBytes);

  FILE* output = fopen(argv[2], "wb");
  if (output == nullptr) return 1;
  static const uint8_t kZeros[3] = {0, 0, 0};
  bool written = fwrite(headers, 14, 1, output) == 1 && fwrite(headers + 14, 40, 1, output) == 1 &&
                 (gapSize == 0 || fwrite(gap, gapSize, 1, output) == 1);
  for (size_t k = 0; written && k < rows; ++k) {
    const size_t i = biHeight < 0 ? k : rows - 1 - k;
    written = fwrite(destination[i], rowBytes, 1, output) == 1 &&
              (padding == 0 || fwrite(kZeros, padding, 1, output) == 1);
  }
  written = fclose(output) == 0 && written;
  for (size_t i = 0; i < rows; ++i) {
    free(source[i]);
    free(destination[i]);
  }
  free(source);
  free(destination);
  free(gap);
  fflush(stdout);
  return written ? 0 : 1;
}

// make_bmp WIDTH HEIGHT OUTPUT: writes a bottom-up 24-bit BMP of that size
// whose pixels are smooth gradients with noise, so that every output value
// from 0 to 255 occurs and the clamps are exercised.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

// Builds a 54-byte header in memory, then generates and writes the pixels one row at a time
// through a single reused buffer. Put16 and Put32 store the header fields lowest byte first,
// whatever the byte order of the machine. The noise comes from a fixed seed and runs on from row
// to row, so the same size gives the same file.
void Put16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: make_bmp WIDTH HEIGHT OUTPUT\n");
    return 2;
  }
  const uint32_t width = static_cast<uint32_t>(atol(argv[1]));
  const uint32_t height = static_cast<uint32_t>(atol(argv[2]));
  // Rounds a row up to a multiple of four bytes, as BMP requires: 5 pixels take 15 bytes, and (15
  // + 3) / 4 * 4 = 16.
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
  // The remaining bytes start at zero, so fields not set below, such as the compression, read as
  // 0.
  uint8_t header[54] = {'B', 'M'};
  Put32(header + 2, static_cast<uint32_t>(54 + stride * height));
  Put32(header + 10, 54);
  Put32(header + 14, 40);
  Put32(header + 18, width);
  Put32(header + 22, height);
  Put16(header + 26, 1);
  Put16(header + 28, 24);
  Put32(header + 34, static_cast<uint32_t>(stride * height));
  Put32(header + 38, 2835);
  Put32(header + 42, 2835);
  FILE* file = fopen(argv[3], "wb");
  if (file == nullptr || fwrite(header, sizeof header, 1, file) != 1) return 1;
  // The loops fill only the first 3 * width bytes, so the padding stays zero in each row.
  std::vector<uint8_t> row(stride, 0);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        const uint32_t smooth = (x * (c + 1) + y * (3 - c)) / 8 + (state >> 28);
        const bool noisy = (state >> 20) % 16 == 0;
        row[3 * x + c] = static_cast<uint8_t>(noisy ? state >> 24 : smooth);
      }
    if (fwrite(row.data(), stride, 1, file) != 1) return 1;
  }
  // Closing flushes what stdio still buffers, so a late write error shows up only here.
  return fclose(file) == 0 ? 0 : 1;
}

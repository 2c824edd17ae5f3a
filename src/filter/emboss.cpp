#include "filter/emboss.h"

namespace kestrovin {

const int kEmbossKernel[3][3] = {
    {-2, -1, 0},
    {-1, 1, 1},
    {0, 1, 2},
};

void EmbossRowReference(const uint8_t* above, const uint8_t* row,
                        const uint8_t* below, size_t width, uint8_t* dst) {
  const uint8_t* rows[3] = {above, row, below};
  for (size_t x = 0; x < width; ++x) {
    for (size_t channel = 0; channel < 3; ++channel) {
      int sum = 0;
      for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) {
          size_t xx = x + c;  // x + c - 1, shifted by one to stay unsigned
          xx = xx == 0 ? 0 : xx - 1;
          if (xx >= width) xx = width - 1;
          sum += kEmbossKernel[r][c] * rows[r][3 * xx + channel];
        }
      }
      dst[3 * x + channel] = ClampToByte(sum + kEmbossOffset);
    }
  }
}

namespace {

// One output byte from the three bytes of each row to its left (l), at it (m)
// and to its right (r): the kernel's six non-zero taps.
inline uint8_t EmbossByte(int aboveL, int aboveM, int rowL, int rowM, int rowR,
                          int belowM, int belowR) {
  return ClampToByte(rowM + rowR + belowM + 2 * belowR - 2 * aboveL - aboveM -
                     rowL + kEmbossOffset);
}

}  // namespace

void EmbossRowPortable(const uint8_t* above, const uint8_t* row,
                       const uint8_t* below, size_t width, uint8_t* dst) {
  const size_t n = width * 3;
  if (width == 1) {
    for (size_t i = 0; i < 3; ++i)
      dst[i] = EmbossByte(above[i], above[i], row[i], row[i], row[i], below[i],
                          below[i]);
    return;
  }
  // Column 0: its left neighbour is itself.
  for (size_t i = 0; i < 3; ++i)
    dst[i] = EmbossByte(above[i], above[i], row[i], row[i], row[i + 3],
                        below[i], below[i + 3]);
  for (size_t i = 3; i < n - 3; ++i)
    dst[i] = EmbossByte(above[i - 3], above[i], row[i - 3], row[i], row[i + 3],
                        below[i], below[i + 3]);
  // Last column: its right neighbour is itself.
  for (size_t i = n - 3; i < n; ++i)
    dst[i] = EmbossByte(above[i - 3], above[i], row[i - 3], row[i], row[i],
                        below[i], below[i]);
}

EmbossRowFunction SelectEmbossRow(EmbossPath path) {
  return path == EmbossPath::kReference ? EmbossRowReference
                                        : EmbossRowPortable;
}

void EmbossRows(const RowTable source, int32_t width, int32_t height,
                RowTable destination, EmbossPath path) {
  if (width <= 0 || height <= 0) return;
  const EmbossRowFunction embossRow = SelectEmbossRow(path);
  const size_t w = static_cast<size_t>(width);
  const int32_t last = height - 1;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* above = source[y == 0 ? 0 : y - 1];
    const uint8_t* below = source[y == last ? last : y + 1];
    embossRow(above, source[y], below, w, destination[y]);
  }
}

}  // namespace kestrovin

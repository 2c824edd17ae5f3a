#include "bitmap/bitmap.h"

#include <stdlib.h>
#include <string.h>

namespace kestrovin {
namespace {

uint16_t Load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint16_t kBitmapSignature = 0x4D42;  // "BM"

// Stored row k (k = 0 first in the file) holds this RowTable index.
int32_t RowIndexOfStoredRow(const BitmapHeaders& headers, int32_t k) {
  return IsTopDown(headers) ? k : ImageHeight(headers) - 1 - k;
}

bool ReadItem(FILE* file, void* data, size_t size) {
  return size == 0 || fread(data, size, 1, file) == 1;
}

bool WriteItem(FILE* file, const void* data, size_t size) {
  return size == 0 || fwrite(data, size, 1, file) == 1;
}

}  // namespace

bool ReadUpTo(FILE* file, uint64_t limit, uint8_t** data, size_t* size) {
  constexpr uint64_t kFirstBlock = 4096;
  *data = nullptr;
  *size = 0;
  size_t capacity = 0;
  while (*size < limit) {
    if (*size == capacity) {
      uint64_t grown = capacity == 0 ? kFirstBlock : 2 * static_cast<uint64_t>(capacity);
      if (grown > limit) grown = limit;
      if (grown > SIZE_MAX) grown = SIZE_MAX;
      uint8_t* bigger = static_cast<uint8_t*>(realloc(*data, static_cast<size_t>(grown)));
      if (bigger == nullptr) {
        free(*data);
        *data = nullptr;
        *size = 0;
        return false;
      }
      *data = bigger;
      capacity = static_cast<size_t>(grown);
    }
    const size_t got = fread(*data + *size, 1, capacity - *size, file);
    *size += got;
    if (got == 0) break;
  }
  if (*size == 0) {
    free(*data);
    *data = nullptr;
  }
  return true;
}

uint16_t BfType(const BitmapHeaders& headers) {
  return Load16(headers.fileHeader + 0);
}
uint32_t BfOffBits(const BitmapHeaders& headers) {
  return Load32(headers.fileHeader + 10);
}
uint32_t BiSize(const BitmapHeaders& headers) {
  return Load32(headers.infoHeader + 0);
}
int32_t BiWidth(const BitmapHeaders& headers) {
  return static_cast<int32_t>(Load32(headers.infoHeader + 4));
}
int32_t BiHeight(const BitmapHeaders& headers) {
  return static_cast<int32_t>(Load32(headers.infoHeader + 8));
}
uint16_t BiBitCount(const BitmapHeaders& headers) {
  return Load16(headers.infoHeader + 14);
}
uint32_t BiCompression(const BitmapHeaders& headers) {
  return Load32(headers.infoHeader + 16);
}

int32_t ImageHeight(const BitmapHeaders& headers) {
  const int32_t height = BiHeight(headers);
  return height < 0 ? -height : height;  // INT32_MIN was rejected
}
bool IsTopDown(const BitmapHeaders& headers) { return BiHeight(headers) < 0; }
size_t RowBytes(const BitmapHeaders& headers) {
  return static_cast<size_t>(BiWidth(headers)) * 3;  // checked to fit
}
uint64_t RowStride(const BitmapHeaders& headers) {
  return (static_cast<uint64_t>(BiWidth(headers)) * 3 + 3) / 4 * 4;
}

void ReleaseBitmapExtras(BitmapExtras* extras) {
  free(extras->gap);
  free(extras->trailer);
  *extras = BitmapExtras{};
}

bool ReadBitmapHeaders(FILE* file, BitmapHeaders* headers) {
  if (!ReadItem(file, headers->fileHeader, kFileHeaderSize)) {
    printf("Error: Cannot read BMP file header\n");
    return false;
  }
  if (BfType(*headers) != kBitmapSignature) {
    printf("Error: Not a valid BMP file (invalid signature)\n");
    return false;
  }
  if (!ReadItem(file, headers->infoHeader, kInfoHeaderSize)) {
    printf("Error: Cannot read BMP info header\n");
    return false;
  }
  if (BiBitCount(*headers) != 24) {
    printf("Error: Only 24-bit BMP files are supported\n");
    return false;
  }
  // Accepted info headers are the 40-byte one and its larger successors (V4,
  // V5), which start with the same fields. The 12-byte OS/2 header keeps
  // width and height elsewhere.
  if (BiSize(*headers) < kInfoHeaderSize) {
    printf("Error: Unsupported BMP info header\n");
    return false;
  }
  // Compressed or bit-field data would otherwise be read as plain pixels.
  if (BiCompression(*headers) != 0) {
    printf("Error: Only uncompressed BMP files are supported\n");
    return false;
  }
  // A row's width * 3 bytes and a table's height pointers must be sizes this
  // process can hold; in 64 bits neither product can overflow, since both
  // factors are below 2^31 and 8.
  const int32_t width = BiWidth(*headers);
  const int32_t height = BiHeight(*headers);
  const bool dimensionsValid =
      width > 0 && height != 0 && height != INT32_MIN &&
      static_cast<uint64_t>(width) * 3 <= SIZE_MAX &&
      static_cast<uint64_t>(ImageHeight(*headers)) * sizeof(uint8_t*) <= SIZE_MAX;
  if (!dimensionsValid) {
    printf("Error: Invalid image dimensions %dx%d\n", width, height);
    return false;
  }
  if (BfOffBits(*headers) < kFileHeaderSize + static_cast<uint64_t>(BiSize(*headers))) {
    printf("Error: Invalid pixel data offset\n");
    return false;
  }
  return true;
}

bool CheckPixelDataSize(const BitmapHeaders& headers, uint64_t fileSize) {
  // Stored row k is whole when bfOffBits + k * stride + width * 3 <= fileSize.
  // All terms stay below 2^32 + 2^31 * 2^33, far from overflowing 64 bits.
  const uint64_t offset = BfOffBits(headers);
  const uint64_t rowBytes = RowBytes(headers);
  const uint64_t stride = RowStride(headers);
  const uint64_t rows = static_cast<uint64_t>(ImageHeight(headers));
  uint64_t wholeRows = 0;
  if (fileSize >= offset + rowBytes)
    wholeRows = (fileSize - offset - rowBytes) / stride + 1;
  if (wholeRows >= rows) return true;
  printf("Error: Cannot read pixel data at row %d\n",
         RowIndexOfStoredRow(headers, static_cast<int32_t>(wholeRows)));
  return false;
}

bool ReadPixelRows(FILE* file, const BitmapHeaders& headers, RowTable source,
                   BitmapExtras* extras) {
  const int32_t height = ImageHeight(headers);
  const size_t rowBytes = RowBytes(headers);
  const size_t padding = static_cast<size_t>(RowStride(headers) - rowBytes);

  const uint64_t gapSize = BfOffBits(headers) - kFileHeaderSize - kInfoHeaderSize;
  if (!ReadUpTo(file, gapSize, &extras->gap, &extras->gapSize)) {
    printf("Error: Memory allocation failed\n");
    return false;
  }
  if (extras->gapSize != gapSize) {
    printf("Error: Cannot read pixel data at row %d\n",
           RowIndexOfStoredRow(headers, 0));
    return false;
  }

  for (int32_t k = 0; k < height; ++k) {
    const int32_t i = RowIndexOfStoredRow(headers, k);
    if (!ReadItem(file, source[i], rowBytes)) {
      printf("Error: Cannot read pixel data at row %d\n", i);
      return false;
    }
    // Padding is passed over, not required: a file whose last row lacks it
    // is accepted, and a short padding elsewhere fails at the next row.
    uint8_t skipped[3];
    if (padding != 0) (void)fread(skipped, 1, padding, file);
  }

  if (!ReadUpTo(file, UINT64_MAX, &extras->trailer, &extras->trailerSize)) {
    printf("Error: Memory allocation failed\n");
    return false;
  }
  return true;
}

bool WriteBitmap(FILE* file, const BitmapHeaders& headers,
                 const BitmapExtras& extras, const RowTable destination) {
  if (!WriteItem(file, headers.fileHeader, kFileHeaderSize)) {
    printf("Error: Cannot write file header\n");
    return false;
  }
  if (!WriteItem(file, headers.infoHeader, kInfoHeaderSize) ||
      !WriteItem(file, extras.gap, extras.gapSize)) {
    printf("Error: Cannot write info header\n");
    return false;
  }
  const int32_t height = ImageHeight(headers);
  const size_t rowBytes = RowBytes(headers);
  const size_t padding = static_cast<size_t>(RowStride(headers) - rowBytes);
  static const uint8_t kZeros[3] = {0, 0, 0};
  for (int32_t k = 0; k < height; ++k) {
    const int32_t i = RowIndexOfStoredRow(headers, k);
    if (!WriteItem(file, destination[i], rowBytes) ||
        !WriteItem(file, kZeros, padding)) {
      printf("Error: Cannot write pixel data at row %d\n", i);
      return false;
    }
  }
  if (!WriteItem(file, extras.trailer, extras.trailerSize)) {
    printf("Error: Cannot write output file\n");
    return false;
  }
  return true;
}

}  // namespace kestrovin

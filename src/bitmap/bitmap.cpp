// Reading and checking the two BMP headers, and where the pixel rows lie.
#include "bitmap/bitmap.h"

#include <stdio.h>
#include <string.h>

#include "io/file_io.h"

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

}  // namespace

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

int32_t RowIndexOfStoredRow(const BitmapHeaders& headers, int32_t k) {
  return IsTopDown(headers) ? k : ImageHeight(headers) - 1 - k;
}

uint64_t PixelDataEnd(const BitmapHeaders& headers) {
  return BfOffBits(headers) + static_cast<uint64_t>(ImageHeight(headers)) * RowStride(headers);
}

bool ReadBitmapHeaders(int fd, BitmapHeaders* headers) {
  // Both headers in one read. How far it got tells the two apart as two
  // reads would: a file shorter than the file header fails there, one with
  // the file header whole is judged by its signature before its info header.
  uint8_t both[kFileHeaderSize + kInfoHeaderSize] = {};
  bool failed;
  const size_t got = ReadFull(fd, both, sizeof both, &failed);
  memcpy(headers->fileHeader, both, kFileHeaderSize);
  memcpy(headers->infoHeader, both + kFileHeaderSize, kInfoHeaderSize);
  if (got < kFileHeaderSize) {
    printf("Error: Cannot read BMP file header\n");
    return false;
  }
  if (BfType(*headers) != kBitmapSignature) {
    printf("Error: Not a valid BMP file (invalid signature)\n");
    return false;
  }
  if (got < sizeof both) {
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

size_t WholeRows(const BitmapHeaders& headers, size_t count, size_t size) {
  const size_t rowBytes = RowBytes(headers);
  const size_t stride = static_cast<size_t>(RowStride(headers));
  // A row is whole once its pixel bytes are; its padding may be missing.
  const size_t whole = size < rowBytes ? 0 : (size - rowBytes) / stride + 1;
  return whole < count ? whole : count;
}

void PrintReadError(const BitmapHeaders& headers, int32_t storedRow) {
  printf("Error: Cannot read pixel data at row %d\n", RowIndexOfStoredRow(headers, storedRow));
}

void PrintWriteError(const BitmapHeaders& headers, uint64_t firstUnwritten,
                     uint64_t outputSize) {
  constexpr uint64_t kBlock = 4096;
  const uint64_t charged = (firstUnwritten / kBlock + 1) * kBlock;
  if (charged >= outputSize || charged >= PixelDataEnd(headers)) {
    printf("Error: Cannot write output file\n");
  } else if (charged < kFileHeaderSize) {
    printf("Error: Cannot write file header\n");
  } else if (charged < BfOffBits(headers)) {
    printf("Error: Cannot write info header\n");
  } else {
    const uint64_t k = (charged - BfOffBits(headers)) / RowStride(headers);
    printf("Error: Cannot write pixel data at row %d\n",
           RowIndexOfStoredRow(headers, static_cast<int32_t>(k)));
  }
}

}  // namespace kestrovin

// Headers that claim more pixel bytes than a 32-bit address space holds are
// refused before any allocation: a row of width * 3 bytes or a table of
// height pointers that size_t can't express is an invalid dimension, and any
// other size is measured against the file in 64-bit arithmetic, so a product
// of exactly 2^32 can't wrap to a small number.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

constexpr bool k32Bit = sizeof(size_t) == 4;

std::string Dimensions(int32_t width, int32_t height) {
  return "Error: Invalid image dimensions " + std::to_string(width) + "x" +
         std::to_string(height) + "\n";
}

std::string MissingRow(int32_t width, int32_t height, int32_t row) {
  return "Input image: " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels\nError: Cannot read pixel data at row " + std::to_string(row) + "\n";
}

TEST(SizeLimits, HugeHeadersOnSmallFilesAreRefusedCleanly) {
  const struct {
    const char* name;
    int32_t width, height;
    std::string out;
  } cases[] = {
      {"12 GiB of pixels", 65536, 65536, MissingRow(65536, 65536, 65535)},
      // A stride of 2^20 bytes: 4096 rows are 2^32 bytes, 0 in 32 bits.
      {"exactly 4 GiB of pixels", 349525, 4096, MissingRow(349525, 4096, 4095)},
      {"one row past 4 GiB", 349525, 4097, MissingRow(349525, 4097, 4096)},
      {"top-down, one row past 4 GiB", 349525, -4097, MissingRow(349525, 4097, 0)},
      // width * 3 is SIZE_MAX on 32 bits, then one pixel more.
      {"widest row size_t holds", 1431655765, 3, MissingRow(1431655765, 3, 2)},
      {"row one pixel too wide", 1431655766, 3,
       k32Bit ? Dimensions(1431655766, 3) : MissingRow(1431655766, 3, 2)},
      {"widest row there is", INT32_MAX, 1,
       k32Bit ? Dimensions(INT32_MAX, 1) : MissingRow(INT32_MAX, 1, 0)},
      // height * 4 bytes of row pointers: SIZE_MAX - 3 on 32 bits, then 2^32.
      // The file holds three rows of width 5, so stored row 3 is missing.
      {"tallest table size_t holds", 5, 1073741823, MissingRow(5, 1073741823, 1073741819)},
      {"table one row too tall", 5, 1073741824,
       k32Bit ? Dimensions(5, 1073741824) : MissingRow(5, 1073741824, 1073741820)},
      {"top-down table one row too tall", 5, -1073741824,
       k32Bit ? Dimensions(5, -1073741824) : MissingRow(5, 1073741824, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Bytes file = EncodeBmp(PatternImage(5, 3));
    Put32(file, 18, uint32_t(c.width));
    Put32(file, 22, uint32_t(c.height));
    WriteFile(dir.File("in.bmp"), file);
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    EXPECT_EQ(r.status, KESTROVIN_FAILED);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"});
  }
}

}  // namespace
}  // namespace kestrovin_test

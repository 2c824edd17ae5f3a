// Tiny files whose headers claim huge, negative or overflowing dimensions and
// offsets: each fails with one line, and the heap is asked for no more than a
// small call needs, whatever the header claims.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "fifo_feeder.h"
#include "heap_control.h"
#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

constexpr long long kHeapBudget = 64 * 1024;

struct Field {
  size_t offset;
  uint32_t value;
};

TEST(LyingHeader, FailsWithOneLineAndSmallHeap) {
  // A 2 x 1 image: 54 header bytes and one row of 8 bytes, 62 in all.
  const Bytes good = EncodeBmp(PatternImage(2, 1));
  ASSERT_EQ(good.size(), 62u);
  const auto size = [](const char* dims) {
    return "Input image: " + std::string(dims) + " pixels\n";
  };
  // Where a row's bytes or the row table don't fit a 32-bit size_t, such a
  // build rejects the dimensions themselves before printing the size line.
  const auto rows32 = [&size](const char* dims, const char* rowLine,
                               const char* storedDims = nullptr) {
    const std::string stored = storedDims != nullptr ? storedDims : dims;
    return sizeof(size_t) < 8 ? "Error: Invalid image dimensions " + stored + "\n"
                              : size(dims) + rowLine;
  };
  const struct {
    const char* name;
    std::vector<Field> fields;
    std::string out;
  } cases[] = {
      {"largest width and height",
       {{18, 0x7FFFFFFF}, {22, 0x7FFFFFFF}},
       rows32("2147483647x2147483647", "Error: Cannot read pixel data at row 2147483646\n")},
      {"largest height, bottom-up",
       {{18, 1}, {22, 0x7FFFFFFF}},
       rows32("1x2147483647", "Error: Cannot read pixel data at row 2147483644\n")},
      {"largest height, top-down",
       {{18, 1}, {22, 0x80000001u}},
       rows32("1x2147483647", "Error: Cannot read pixel data at row 2\n", "1x-2147483647")},
      {"largest width, top-down",
       {{18, 0x7FFFFFFF}, {22, uint32_t(-1)}},
       rows32("2147483647x1", "Error: Cannot read pixel data at row 0\n", "2147483647x-1")},
      {"width * 3 wraps 32 bits",
       {{18, 0x55555556}},
       rows32("1431655766x1", "Error: Cannot read pixel data at row 0\n")},
      {"width * 3 wraps 32 bits to the file's row",
       {{18, 0x55555556}, {22, 2}},
       rows32("1431655766x2", "Error: Cannot read pixel data at row 1\n")},
      {"claimed size of the suite's big file",
       {{18, 3000000}, {22, 2000000}},
       size("3000000x2000000") + "Error: Cannot read pixel data at row 1999999\n"},
      {"most negative width",
       {{18, 0x80000000u}},
       "Error: Invalid image dimensions -2147483648x1\n"},
      {"most negative height",
       {{22, 0x80000000u}},
       "Error: Invalid image dimensions 2x-2147483648\n"},
      {"negative both",
       {{18, uint32_t(-7)}, {22, uint32_t(-9)}},
       "Error: Invalid image dimensions -7x-9\n"},
      {"offset at 4 GiB",
       {{10, 0xFFFFFFFF}},
       size("2x1") + "Error: Cannot read pixel data at row 0\n"},
      {"offset past the end, large height",
       {{10, 0xFFFFFFF0}, {22, 0x10000}},
       size("2x65536") + "Error: Cannot read pixel data at row 65535\n"},
      {"info header of 4 GiB", {{14, 0xFFFFFFFF}}, "Error: Invalid pixel data offset\n"},
      {"info header and offset of 4 GiB",
       {{14, 0xFFFFFFFF}, {10, 0xFFFFFFFF}},
       "Error: Invalid pixel data offset\n"},
      {"info header just fits a 4 GiB offset",
       {{14, 0xFFFFFFF0}, {10, 0xFFFFFFFF}},
       size("2x1") + "Error: Cannot read pixel data at row 0\n"},
      {"huge image size and colour counts, rows cut",
       {{34, 0xFFFFFFFF}, {46, 0xFFFFFFFF}, {22, 3}},
       size("2x3") + "Error: Cannot read pixel data at row 1\n"},
  };
  // A regular file shows its size; a pipe is judged by what it sends.
  for (const bool piped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (piped ? ", through a pipe" : ""));
      Bytes file = good;
      for (const Field& f : c.fields) Put32(file, f.offset, f.value);
      TempDir dir;
      FifoFeeder feeder{};
      if (piped) {
        feeder = FeedFifo(dir.File("in.bmp"), file);
        ASSERT_GT(feeder.writer, 0);
      } else {
        WriteFile(dir.File("in.bmp"), file);
      }
      const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
      if (piped) FinishFeeding(feeder);
      EXPECT_EQ(r.status, KESTROVIN_FAILED);
      EXPECT_EQ(r.out, c.out);
      if (HeapControlAvailable()) {
        EXPECT_LT(r.heapRequested, kHeapBudget) << "the heap was asked for what the header claims";
      }
      EXPECT_FALSE(FileExists(dir.File("out.bmp")));
    }
  }
}

// A pipe that sends a whole image gets it embossed as a file would, trailing
// bytes included.
TEST(LyingHeader, PipedImageIsEmbossedLikeAFile) {
  const BmpLayout layout{true, 40, Bytes(6, 9), Bytes(70000, 3)};  // more than a pipe holds
  const Bytes file = EncodeBmp(PatternImage(31, 17, 6), layout);
  TempDir dir;
  WriteFile(dir.File("file.bmp"), file);
  ASSERT_EQ(CallKestrovin(dir.File("file.bmp"), dir.File("from-file.bmp")).status, KESTROVIN_OK);
  const FifoFeeder feeder = FeedFifo(dir.File("pipe.bmp"), file);
  ASSERT_GT(feeder.writer, 0);
  const CallResult r = CallKestrovin(dir.File("pipe.bmp"), dir.File("from-pipe.bmp"));
  FinishFeeding(feeder);
  EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
  EXPECT_EQ(ReadFile(dir.File("from-pipe.bmp")), ReadFile(dir.File("from-file.bmp")));
}

}  // namespace
}  // namespace kestrovin_test

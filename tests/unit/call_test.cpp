// One call end to end: the lines it prints, its status, the bytes it writes,
// and what it leaves behind.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

// Runs the library on bitmap files built in memory and compares its exact output text, status and
// output bytes with expectations made by the test support code. The tests that read or write a
// file do so in a TempDir of their own, and the table-driven ones make a fresh one where a case
// could leave an output behind. Expected text is assembled in the order a call prints it: the size
// line, then these two lines once the pixels are read, or an error line in their place.
// CaptureCall sits under each library call, so the tests also check for leaked descriptors and
// heap blocks.
const char kLoaded[] =
    "Input image loaded successfully\n"
    "Applying emboss filter...\n";

// The height is printed without its sign: a top-down file whose header stores -3 is still reported
// as 5x3.
std::string SizeLine(int width, int height) {
  return "Input image: " + std::to_string(width) + "x" + std::to_string(height) + " pixels\n";
}

// A row is 15 pixel bytes padded to 16, so the file is 54 + 3 * 16 = 102 bytes. The default seed
// makes the image repeatable, so a test can call PatternImage(5, 3) again to get the expected
// output.
Bytes PlainBmp() { return EncodeBmp(PatternImage(5, 3)); }

TEST(Call, EmbossesAndPrintsThreeLines) {
  TempDir dir;
  const Image image = PatternImage(4, 2);
  WriteFile(dir.File("in.bmp"), EncodeBmp(image));
  const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
  EXPECT_EQ(r.status, KESTROVIN_OK);
  EXPECT_EQ(r.out, SizeLine(4, 2) + kLoaded);
  EXPECT_EQ(ReadFile(dir.File("out.bmp")), ExpectedOutput(image, {}));
  // The exact listing also catches a temporary file left beside the output.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
}

// Layouts the reader accepts; each output keeps the input's own layout.
TEST(Call, KeepsEveryLayoutItReads) {
  // The 84 bytes that a 124-byte header has beyond the first 40. Offsets in the full header are
  // therefore reduced by 40 here: the field at 56 starts at index 16.
  Bytes v5Fields(124 - 40, 0);
  v5Fields[56 - 40 + 0] = 'B';  // bV5CSType "sRGB", stored backwards
  v5Fields[56 - 40 + 1] = 'G';
  v5Fields[56 - 40 + 2] = 'R';
  v5Fields[56 - 40 + 3] = 's';
  const struct {
    const char* name;
    int width, height;
    // Filled by position: topDown, biSize, afterInfoHeader, trailer, dropLastPadding. A member
    // added to BmpLayout anywhere but at the end would shift the cases below.
    BmpLayout layout;
  } cases[] = {
      {"plain", 7, 5, {}},
      {"width 1", 1, 4, {}},
      {"width 4, no padding", 4, 3, {}},
      {"top-down", 7, 5, {true}},
      {"top-down single row", 9, 1, {true}},
      {"V5 header", 6, 4, {false, 124, v5Fields}},
      {"palette before pixels", 5, 3, {false, 40, Bytes(16, 0x5A)}},
      {"gap and trailer", 3, 3, {false, 40, Bytes(7, 1), Bytes(9, 0xEE)}},
      {"last padding missing", 5, 3, {false, 40, {}, {}, true}},
      {"top-down, last padding missing", 5, 3, {true, 40, {}, {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One directory per case, so an output left by the case before can't satisfy the comparison.
    TempDir dir;
    const Image image = PatternImage(c.width, c.height, 7);
    WriteFile(dir.File("in.bmp"), EncodeBmp(image, c.layout));
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    EXPECT_EQ(r.status, KESTROVIN_OK);
    EXPECT_EQ(r.out, SizeLine(c.width, c.height) + kLoaded);
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), ExpectedOutput(image, c.layout));
  }
}

// One bad input and the complete text the call must print for it, including the size line where
// the headers are good and only the pixels fall short.
struct Broken {
  const char* name;
  Bytes file;
  std::string out;
};

// Takes the file by value, so the shared good file stays intact and patches can be nested to put
// two faults in one file.
Bytes With32(Bytes file, size_t offset, uint32_t value) {
  Put32(file, offset, value);
  return file;
}
Bytes With16(Bytes file, size_t offset, uint16_t value) {
  Put16(file, offset, value);
  return file;
}
// Cuts the file to `size` bytes; a size beyond its end pads it with zeros instead.
Bytes Truncated(Bytes file, size_t size) {
  file.resize(size);
  return file;
}

// Cases with two faults pin the order of the checks: bit depth, header size, compression,
// dimensions, then pixel offset. Reordering them in the library changes which message appears.
TEST(Call, RejectsBrokenInputsWithOneLine) {
  const Bytes good = PlainBmp();  // 5 x 3, stride 16, pixels at 54
  const std::string size = SizeLine(5, 3);
  // Fields patched below: signature at 0, pixel offset at 10, header size at 14, width at 18,
  // height at 22, bit depth at 28, compression at 30. Rows are numbered from the top of the image,
  // but a bottom-up file stores row 2 first, so missing pixels are reported at row 2. With 54 + 32
  // + 14 bytes, two rows are whole and the third has 14 of its 15 pixel bytes: row 0 bottom-up,
  // row 2 top-down.
  const Broken cases[] = {
      {"empty file", {}, "Error: Cannot read BMP file header\n"},
      {"10 bytes", Truncated(good, 10), "Error: Cannot read BMP file header\n"},
      {"signature", With16(good, 0, 0x4142), "Error: Not a valid BMP file (invalid signature)\n"},
      {"signature, nothing after it", {'P', 'K'}, "Error: Cannot read BMP file header\n"},
      {"14 bytes", Truncated(good, 14), "Error: Cannot read BMP info header\n"},
      {"53 bytes", Truncated(good, 53), "Error: Cannot read BMP info header\n"},
      {"8-bit", With16(good, 28, 8), "Error: Only 24-bit BMP files are supported\n"},
      {"32-bit", With16(good, 28, 32), "Error: Only 24-bit BMP files are supported\n"},
      {"8-bit and OS/2 header", With16(With32(good, 14, 12), 28, 8),
       "Error: Only 24-bit BMP files are supported\n"},
      {"OS/2 header", With32(good, 14, 12), "Error: Unsupported BMP info header\n"},
      {"OS/2 header, compressed", With32(With32(good, 14, 12), 30, 1),
       "Error: Unsupported BMP info header\n"},
      {"RLE", With32(good, 30, 1), "Error: Only uncompressed BMP files are supported\n"},
      {"bit fields", With32(good, 30, 3), "Error: Only uncompressed BMP files are supported\n"},
      {"compressed, zero width", With32(With32(good, 30, 4), 18, 0),
       "Error: Only uncompressed BMP files are supported\n"},
      {"zero width", With32(good, 18, 0), "Error: Invalid image dimensions 0x3\n"},
      {"negative width", With32(good, 18, uint32_t(-5)), "Error: Invalid image dimensions -5x3\n"},
      {"zero height", With32(good, 22, 0), "Error: Invalid image dimensions 5x0\n"},
      {"height INT32_MIN", With32(good, 22, 0x80000000u),
       "Error: Invalid image dimensions 5x-2147483648\n"},
      {"zero width, bad offset", With32(With32(good, 18, 0), 10, 0),
       "Error: Invalid image dimensions 0x3\n"},
      {"offset inside headers", With32(good, 10, 53), "Error: Invalid pixel data offset\n"},
      {"offset 0", With32(good, 10, 0), "Error: Invalid pixel data offset\n"},
      {"offset inside a V4 header", With32(good, 14, 108), "Error: Invalid pixel data offset\n"},
      {"no pixel data", Truncated(good, 54), size + "Error: Cannot read pixel data at row 2\n"},
      {"half a row", Truncated(good, 54 + 8), size + "Error: Cannot read pixel data at row 2\n"},
      {"top row missing", Truncated(good, 54 + 32 + 14),
       size + "Error: Cannot read pixel data at row 0\n"},
      {"offset past the end", With32(good, 10, 4000), size + "Error: Cannot read pixel data at row 2\n"},
      {"top-down, no pixel data", Truncated(With32(good, 22, uint32_t(-3)), 54),
       size + "Error: Cannot read pixel data at row 0\n"},
      {"top-down, bottom row short", Truncated(With32(good, 22, uint32_t(-3)), 54 + 32 + 14),
       size + "Error: Cannot read pixel data at row 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("in.bmp"), c.file);
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    EXPECT_EQ(r.status, KESTROVIN_FAILED);
    EXPECT_EQ(r.out, c.out);
    // Holds even where only the last stored row is short, so for files this small the output must
    // not be created until every row has been read.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"}) << "an output was created";
  }
}

TEST(Call, UnopenableInputPrintsNothing) {
  TempDir dir;
  const CallResult missing = CallKestrovin(dir.File("missing.bmp"), dir.File("out.bmp"));
  EXPECT_EQ(missing.status, KESTROVIN_FAILED);
  EXPECT_EQ(missing.out, "");
  // A directory opens as a stream on Linux, but holds no header to read;
  // on Windows it doesn't open.
  const CallResult directory = CallKestrovin(dir.path(), dir.File("out.bmp"));
  EXPECT_EQ(directory.status, KESTROVIN_FAILED);
#if defined(_WIN32)
  EXPECT_EQ(directory.out, "");
#else
  EXPECT_EQ(directory.out, "Error: Cannot read BMP file header\n");
#endif
  // Neither failed call may have created out.bmp.
  EXPECT_TRUE(dir.Names().empty());
}

TEST(Call, NullAndInvalidPathsCantBeOpened) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), PlainBmp());
  const std::wstring in = Widen(dir.File("in.bmp"));
  const std::wstring out = Widen(dir.File("out.bmp"));
  const std::string loaded = SizeLine(5, 3) + kLoaded;
  // A surrogate with no partner is invalid in UTF-16 and in UTF-32 alike, so the path has no valid
  // conversion.
  std::wstring surrogate = Widen(dir.File("x")) + wchar_t(0xD800) + L".bmp";
#if defined(_WIN32)
  // UTF-16 can't hold a value past U+10FFFF; a low surrogate before a high
  // one is its invalid input.
  std::wstring tooLarge = Widen(dir.File("x")) + wchar_t(0xDC00) + wchar_t(0xD800) + L".bmp";
#else
  // One past the last Unicode code point.
  std::wstring tooLarge = Widen(dir.File("x")) + wchar_t(0x110000) + L".bmp";
#endif
  // The pointers borrow from the strings above, which must outlive the table. Bad inputs expect no
  // text, while bad outputs expect the loading lines, because the output path only matters once
  // the image is read.
  const struct {
    const char* name;
    const wchar_t* input;
    const wchar_t* output;
    std::string out;
  } cases[] = {
      {"null input", nullptr, out.c_str(), ""},
      {"surrogate in input", surrogate.c_str(), out.c_str(), ""},
      {"beyond U+10FFFF in input", tooLarge.c_str(), out.c_str(), ""},
      {"null output", in.c_str(), nullptr, loaded},
      {"surrogate in output", in.c_str(), surrogate.c_str(), loaded},
      {"beyond U+10FFFF in output", in.c_str(), tooLarge.c_str(), loaded},
      {"empty output", in.c_str(), L"", loaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResult r = CallKestrovinWide(c.input, c.output);
    EXPECT_EQ(r.status, KESTROVIN_FAILED);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"});
  }
}

TEST(Call, OutputInMissingDirectoryFailsAfterLoading) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(4, 2)));
  const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("no/such/out.bmp"));
  EXPECT_EQ(r.status, KESTROVIN_FAILED);
  // Nothing follows the loading lines: only the status tells the caller that the output couldn't
  // be opened.
  EXPECT_EQ(r.out, SizeLine(4, 2) + kLoaded);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"});
}

TEST(Call, OutputMayBeTheInput) {
  TempDir dir;
  const Image image = PatternImage(9, 7, 3);
  const BmpLayout layout{false, 40, Bytes(20, 3), Bytes(5, 4)};
  WriteFile(dir.File("in.bmp"), EncodeBmp(image, layout));
  const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("in.bmp"));
  EXPECT_EQ(r.status, KESTROVIN_OK);
  // The input file is gone by now, so the expectation comes from the image in memory. The 20-byte
  // gap and 5-byte trailer must survive the overwrite too.
  EXPECT_EQ(ReadFile(dir.File("in.bmp")), ExpectedOutput(image, layout));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"});
}

// The window is sized by the image: one chunk of about the file's own size
// for an image of up to 1 MiB, its rows read 128 KiB at a time; chunks of
// 1 MiB on the caller's thread up to 4 MiB of pixels; 256 KiB chunks and a
// writer thread from there on. The headers and gap go out with the first
// rows, or on their own where they are too long to hold; each way gives the
// same bytes.
TEST(Call, EverySizeClassOfTheWindowWritesTheSameFile) {
  // The sizes sit on chosen sides of the limits. 300 x 200 is 180,000 bytes, over one 128 KiB
  // read; 700 x 600 is 1,260,000, over 1 MiB; 1000 x 1500 is 4,500,000, over 4 MiB. A row of 87382
  // pixels takes 262,148 bytes with padding, 4 more than a 256 KiB chunk. Changing the library's
  // limits means choosing these again.
  const struct {
    const char* name;
    int width, height;
    BmpLayout layout;
  } cases[] = {
      {"one chunk, headers, gap and trailer with the rows", 37, 4,
       {false, 40, Bytes(30, 1), Bytes(50, 2)}},
      {"one chunk, the rows in two reads, top-down", 300, 200,
       {true, 40, Bytes(30, 1), Bytes(50, 2)}},
      {"one chunk, a gap too long to hold", 300, 200, {false, 40, Bytes(5000, 7)}},
      {"several chunks on the caller's thread, top-down", 700, 600,
       {true, 40, Bytes(30, 1), Bytes(50, 2)}},
      {"several chunks, a gap too long to hold, a trailer longer than a chunk", 700, 600,
       {false, 40, Bytes(5000, 7), Bytes(1200000, 2)}},
      {"writer thread, a trailer longer than a chunk", 1000, 1500,
       {false, 40, Bytes(12, 1), Bytes(300000, 2)}},
      {"writer thread, rows as wide as a chunk", 87382, 30, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Image image = PatternImage(c.width, c.height, uint32_t(c.width));
    WriteFile(dir.File("in.bmp"), EncodeBmp(image, c.layout));
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    EXPECT_EQ(r.status, KESTROVIN_OK);
    EXPECT_EQ(r.out, SizeLine(c.width, c.height) + kLoaded);
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), ExpectedOutput(image, c.layout));
  }
}

TEST(Call, RepeatedCallsGiveIdenticalBytes) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(13, 11, 5)));
  // Asserted rather than expected: without both outputs the comparison below would mean nothing.
  ASSERT_EQ(CallKestrovin(dir.File("in.bmp"), dir.File("a.bmp")).status, KESTROVIN_OK);
  ASSERT_EQ(CallKestrovin(dir.File("in.bmp"), dir.File("b.bmp")).status, KESTROVIN_OK);
  EXPECT_EQ(ReadFile(dir.File("a.bmp")), ReadFile(dir.File("b.bmp")));
}

TEST(Call, NonAsciiPathsWithoutLocale) {
  TempDir dir;
  // A hex escape runs on for as long as hex digits follow, so a character after one must not be
  // 0-9 or a-f; the "s" and "-" here end theirs.
  const std::string name = dir.File("r\xC3\xA9sum\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.bmp");
  const std::string outName = dir.File("\xF0\x9F\x98\x80 out.bmp");  // beyond the BMP plane
  WriteFile(name, PlainBmp());
  const CallResult r = CallKestrovin(name, outName);
  EXPECT_EQ(r.status, KESTROVIN_OK);
  EXPECT_EQ(ReadFile(outName), ExpectedOutput(PatternImage(5, 3), {}));
}

TEST(Call, LyingHeaderFailsBeforeAllocating) {
  TempDir dir;
  // The 102 real bytes are followed by zeros up to 24 KiB, far less than the 9,000,000 bytes of a
  // single claimed row.
  Bytes file = Truncated(PlainBmp(), 24 * 1024);
  Put32(file, 18, 3000000);
  Put32(file, 22, 2000000);
  WriteFile(dir.File("big.bmp"), file);
  // Asking for the 18 TB the header claims would end in an allocation message.
  const CallResult r = CallKestrovin(dir.File("big.bmp"), dir.File("out.bmp"));
  EXPECT_EQ(r.status, KESTROVIN_FAILED);
  // The file is bottom-up, so the first row read is the last of the image, 2000000 - 1.
  EXPECT_EQ(r.out, SizeLine(3000000, 2000000) + "Error: Cannot read pixel data at row 1999999\n");
}

}  // namespace
}  // namespace kestrovin_test

namespace kestrovin_test {
namespace {

// The leak checks above rely on the counter seeing the library's blocks.
TEST(HeapCounter, SeesBlocksTakenAndGivenBack) {
  // The build without a counter returns a constant 0, whereas a counting build already holds
  // blocks by the time a test runs.
  if (LiveHeapBlocks() == 0) GTEST_SKIP() << "a sanitizer counts the heap in this build";
  // All three counts are taken before any expectation, since the test framework may allocate for
  // itself and disturb them.
  const long before = LiveHeapBlocks();
  void* volatile block = malloc(100);  // volatile: the pair can't be elided
  const long during = LiveHeapBlocks();
  free(block);
  const long after = LiveHeapBlocks();
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace kestrovin_test

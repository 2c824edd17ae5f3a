// Every fast row function against the reference, byte for byte: all widths
// up to 70 and some large odd ones, short and tall images, random and extreme
// data, both row orders, rows at odd addresses, destinations pre-filled and
// fenced so that a byte left unwritten or written past the row shows, and
// source rows that end with their heap block, for the sanitizer build.
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call/emboss_file.h"
#include "filter/emboss.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

using kestrovin::EmbossPath;

constexpr size_t kFence = 40;  // bytes watched on either side of each row

enum class Fill { kRandom, kZeros, kOnes, kPixelChecks, kByteChecks, kColumns };

const char* FillName(Fill fill) {
  switch (fill) {
    case Fill::kRandom: return "random";
    case Fill::kZeros: return "all 0";
    case Fill::kOnes: return "all 255";
    case Fill::kPixelChecks: return "0/255 pixel checkerboard";
    case Fill::kByteChecks: return "0/255 byte checkerboard";
    case Fill::kColumns: return "0/255 columns";
  }
  return "?";
}

// Rows in separate heap blocks, each `skew` bytes into its block and fenced
// by `fence` bytes of `guard` on both sides. Source rows have no fence and
// end where their block ends, so that a sanitizer sees a read past a row.
struct Rows {
  size_t rowBytes;
  size_t fence;
  std::vector<Bytes> blocks;
  std::vector<uint8_t*> table;
  Rows(int width, int height, size_t skew, uint8_t guard, size_t fenceBytes)
      : rowBytes(size_t(width) * 3), fence(fenceBytes) {
    for (int y = 0; y < height; ++y) {
      blocks.emplace_back(skew + fence + rowBytes + fence, guard);
      table.push_back(blocks.back().data() + skew + fence);
    }
  }
  Bytes Fenced(size_t y) const { return Bytes(table[y] - fence, table[y] + rowBytes + fence); }
};

void FillRows(Rows& rows, Fill fill, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 7u;
  for (size_t y = 0; y < rows.table.size(); ++y)
    for (size_t i = 0; i < rows.rowBytes; ++i) {
      state = state * 1664525u + 1013904223u;
      const size_t x = i / 3;
      uint8_t value = 0;
      switch (fill) {
        case Fill::kRandom: value = uint8_t(state >> 24); break;
        case Fill::kZeros: value = 0; break;
        case Fill::kOnes: value = 255; break;
        case Fill::kPixelChecks: value = (x + y) % 2 ? 255 : 0; break;
        case Fill::kByteChecks: value = (i + y) % 2 ? 255 : 0; break;
        case Fill::kColumns: value = x % 2 ? 255 : 0; break;
      }
      rows.table[y][i] = value;
    }
}

// The source rows embossed by `path` into fresh rows pre-filled with `fill`,
// the rows taken top to bottom or in the opposite order. Returns each
// destination row with its fences.
std::vector<Bytes> EmbossWith(Rows& source, int width, bool flipped, EmbossPath path,
                              size_t skew, uint8_t fill) {
  const int height = int(source.table.size());
  Rows destination(width, height, skew, fill, kFence);
  std::vector<uint8_t*> src = source.table;
  std::vector<uint8_t*> dst = destination.table;
  if (flipped) {
    std::reverse(src.begin(), src.end());
    std::reverse(dst.begin(), dst.end());
  }
  kestrovin::EmbossRows(src.data(), width, height, dst.data(), path);
  std::vector<Bytes> out;
  for (size_t y = 0; y < destination.table.size(); ++y) out.push_back(destination.Fenced(y));
  return out;
}

const char* PathName(EmbossPath path) {
  switch (path) {
    case EmbossPath::kBest: return "best";
    case EmbossPath::kReference: return "reference";
    case EmbossPath::kPortable: return "portable";
    case EmbossPath::kSse2: return "SSE2";
    case EmbossPath::kAvx2: return "AVX2";
  }
  return "?";
}

class FastPath : public ::testing::TestWithParam<EmbossPath> {
 protected:
  void SetUp() override {
    if (!kestrovin::EmbossPathAvailable(GetParam()))
      GTEST_SKIP() << PathName(GetParam()) << " is not available on this build or CPU";
  }

  // Compares the path with the reference on one image; the reference's
  // destination is pre-filled with one byte and the path's with another, so
  // an unwritten byte differs, and the path's fences must keep their fill.
  void Expect(int width, int height, Fill fill, uint32_t seed, size_t skew) {
    Rows source(width, height, (skew + 5) % 7, 0x3C, 0);
    FillRows(source, fill, seed);
    std::vector<Bytes> before;
    for (size_t y = 0; y < source.table.size(); ++y) before.push_back(source.Fenced(y));
    for (bool flipped : {false, true}) {
      const std::vector<Bytes> expected =
          EmbossWith(source, width, flipped, EmbossPath::kReference, 0, 0x5A);
      const std::vector<Bytes> got = EmbossWith(source, width, flipped, GetParam(), skew, 0xA5);
      for (int y = 0; y < height; ++y) {
        const Bytes& e = expected[size_t(y)];
        const Bytes& g = got[size_t(y)];
        for (size_t i = 0; i < kFence; ++i) {
          ASSERT_EQ(g[i], 0xA5) << "written before the row";
          ASSERT_EQ(g[g.size() - 1 - i], 0xA5) << "written past the row";
        }
        ASSERT_TRUE(std::equal(e.begin() + long(kFence), e.end() - long(kFence),
                               g.begin() + long(kFence)))
            << PathName(GetParam()) << " differs from the reference: width " << width
            << ", height " << height << ", row " << y << ", " << FillName(fill) << ", seed "
            << seed << ", skew " << skew << (flipped ? ", rows reversed" : "");
      }
    }
    for (size_t y = 0; y < source.table.size(); ++y)
      ASSERT_EQ(source.Fenced(y), before[y]) << "the source was written";
  }
};

const Fill kFills[] = {Fill::kRandom,      Fill::kZeros,      Fill::kOnes,
                       Fill::kPixelChecks, Fill::kByteChecks, Fill::kColumns};

TEST_P(FastPath, MatchesReferenceAtEveryWidthUpTo70) {
  for (int width = 1; width <= 70; ++width)
    for (int height = 1; height <= 4; ++height)
      for (Fill fill : kFills) {
        Expect(width, height, fill, uint32_t(width * 7 + height), size_t(width % 4));
        if (HasFatalFailure()) return;
      }
}

TEST_P(FastPath, MatchesReferenceOnTallerImages) {
  const int heights[] = {5, 9, 33};
  for (int width : {1, 2, 11, 13, 21, 37, 64})
    for (int height : heights)
      for (Fill fill : {Fill::kRandom, Fill::kPixelChecks}) {
        Expect(width, height, fill, uint32_t(height), 3);
        if (HasFatalFailure()) return;
      }
}

TEST_P(FastPath, MatchesReferenceAtLargeOddWidths) {
  for (int width : {127, 255, 1001, 4097})
    for (int height : {1, 2, 3, 6})
      for (Fill fill : kFills) {
        for (size_t skew : {size_t(0), size_t(1), size_t(15)}) {
          Expect(width, height, fill, uint32_t(width + height), skew);
          if (HasFatalFailure()) return;
        }
      }
}

// Stored rows embossed in runs, as the call does: every run length and
// start, padded rows and not, either row order, equal row by row to the
// reference over a table of the same rows.
TEST_P(FastPath, StoredRowRunsMatchTheReference) {
  const kestrovin::EmbossRowFunction embossRow = kestrovin::SelectEmbossRow(GetParam());
  std::mt19937 random(7);
  for (size_t width : {1, 2, 3, 4, 5, 11, 16, 33, 64, 127})
    for (size_t extra : {size_t(0), size_t(4)})
      for (bool aboveIsNext : {false, true}) {
        const size_t height = 9;
        const size_t stride = (width * 3 + 3) / 4 * 4 + extra;
        Bytes stored(height * stride);
        for (uint8_t& b : stored) b = uint8_t(random());
        // The reference, over a table in image order.
        std::vector<uint8_t*> table(height), expected(height);
        Bytes expectedBytes(height * width * 3);
        for (size_t k = 0; k < height; ++k) {
          const size_t y = aboveIsNext ? height - 1 - k : k;
          table[y] = &stored[k * stride];
          expected[y] = &expectedBytes[k * width * 3];
        }
        kestrovin::EmbossRows(table.data(), int(width), int(height), expected.data(),
                              EmbossPath::kReference);
        const kestrovin::StoredRows rows{width, stride, height, aboveIsNext};
        for (size_t first = 0; first < height; ++first)
          for (size_t count = 1; first + count <= height; ++count) {
            Bytes got(count * stride, 0xAA);
            kestrovin::EmbossStoredRows(embossRow, rows, &stored[first * stride], first, count,
                                        got.data());
            for (size_t r = 0; r < count; ++r) {
              const size_t k = first + r;
              ASSERT_TRUE(std::equal(&got[r * stride], &got[r * stride] + width * 3,
                                     &expectedBytes[k * width * 3]))
                  << "width " << width << ", stride " << stride << ", rows " << first << "+"
                  << count << ", row " << k;
              ASSERT_TRUE(std::all_of(&got[r * stride + width * 3], &got[(r + 1) * stride],
                                      [](uint8_t b) { return b == 0; }))
                  << "padding not zero";
            }
          }
      }
}

// The whole call, bottom-up and top-down, padded rows and not, in one chunk
// and in many, with the writes on the caller's thread and on a writer
// thread: the file a fast path writes equals the one the reference writes.
kestrovin::EmbossSettings settingsInUse;

int EmbossFileWithSettings(const wchar_t* inputPath, const wchar_t* outputPath) {
  return kestrovin::EmbossFile(inputPath, outputPath, settingsInUse);
}

CallResult CallWith(const kestrovin::EmbossSettings& settings, const std::wstring& in,
                    const std::wstring& out) {
  settingsInUse = settings;
  return CaptureCall(EmbossFileWithSettings, in.c_str(), out.c_str());
}

TEST_P(FastPath, WholeCallWritesTheReferenceFile) {
  using kestrovin::WriterChoice;
  TempDir dir;
  const std::wstring in = Widen(dir.File("in.bmp"));
  const std::wstring expectedName = Widen(dir.File("expected.bmp"));
  const std::wstring gotName = Widen(dir.File("got.bmp"));
  const struct {
    size_t chunkBytes;
    WriterChoice writer;
  } ways[] = {
      {size_t(1) << 20, WriterChoice::kAuto},
      {kestrovin::kChunkByImage, WriterChoice::kAuto},    // one chunk the size of the file
      {kestrovin::kChunkByImage, WriterChoice::kThread},  // the same, with the writer
      {64, WriterChoice::kCaller},  // a row or a few per chunk
      {64, WriterChoice::kThread},
      {1000, WriterChoice::kThread},
  };
  for (const auto& way : ways)
    for (bool topDown : {false, true})
      for (int width : {1, 5, 12, 67, 301}) {
        BmpLayout layout;
        layout.topDown = topDown;
        layout.trailer = Bytes(size_t(width) * 5, 3);
        WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(width, 7, uint32_t(width)), layout));
        const CallResult expected =
            CallWith({EmbossPath::kReference, size_t(1) << 20, WriterChoice::kCaller}, in,
                     expectedName);
        const CallResult got = CallWith({GetParam(), way.chunkBytes, way.writer}, in, gotName);
        EXPECT_EQ(got.status, KESTROVIN_OK);
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(ReadFile(dir.File("got.bmp")), ReadFile(dir.File("expected.bmp")))
            << "width " << width << (topDown ? ", top-down" : ", bottom-up") << ", chunks of "
            << way.chunkBytes;
      }
}

// The reference itself, through the same ways, against the independent
// oracle, for a taller image whose rows span many batches.
TEST(WholeCall, EveryWayMatchesTheOracle) {
  using kestrovin::WriterChoice;
  TempDir dir;
  const std::wstring in = Widen(dir.File("in.bmp"));
  const std::wstring out = Widen(dir.File("out.bmp"));
  for (int width : {1, 16, 33})
    for (bool topDown : {false, true}) {
      BmpLayout layout;
      layout.topDown = topDown;
      layout.afterInfoHeader = Bytes(30, 4);
      const Image image = PatternImage(width, 150, uint32_t(width + 3));
      WriteFile(dir.File("in.bmp"), EncodeBmp(image, layout));
      const Bytes expected = ExpectedOutput(image, layout);
      for (size_t chunkBytes : {size_t(1), size_t(200), size_t(4096)})
        for (WriterChoice writer : {WriterChoice::kCaller, WriterChoice::kThread}) {
          const CallResult r = CallWith({EmbossPath::kReference, chunkBytes, writer}, in, out);
          EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
          EXPECT_EQ(ReadFile(dir.File("out.bmp")), expected)
              << "width " << width << ", chunks of " << chunkBytes;
        }
    }
}

std::string ParamName(const ::testing::TestParamInfo<EmbossPath>& param) {
  switch (param.param) {
    case EmbossPath::kSse2: return "Sse2";
    case EmbossPath::kAvx2: return "Avx2";
    case EmbossPath::kBest: return "Best";
    default: return "Portable";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FastPath,
                         ::testing::Values(EmbossPath::kPortable, EmbossPath::kSse2,
                                           EmbossPath::kAvx2, EmbossPath::kBest),
                         ParamName);

// Forcing a path the CPU lacks must still give a working row function.
TEST(EmbossPathSelection, EveryPathGivesARowFunction) {
  for (EmbossPath path : {EmbossPath::kBest, EmbossPath::kReference, EmbossPath::kPortable,
                          EmbossPath::kSse2, EmbossPath::kAvx2})
    EXPECT_NE(kestrovin::SelectEmbossRow(path), nullptr) << PathName(path);
  EXPECT_EQ(kestrovin::SelectEmbossRow(EmbossPath::kReference), kestrovin::EmbossRowReference);
  EXPECT_EQ(kestrovin::SelectEmbossRow(EmbossPath::kPortable), kestrovin::EmbossRowPortable);
}

}  // namespace
}  // namespace kestrovin_test

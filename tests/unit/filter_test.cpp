// The filter: worked examples, and every row function against the oracle
// that computes the sums in single precision as the filter is defined.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "filter/emboss.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

using kestrovin::EmbossPath;

// Runs EmbossRows over a copy of `source`, with the destination pre-filled
// so that an unwritten byte shows.
Image Emboss(const Image& source, EmbossPath path, uint8_t fill = 0xA5) {
  Image src = source;
  Image dst{source.width, source.height, Bytes(source.pixels.size(), fill)};
  std::vector<uint8_t*> srcRows, dstRows;
  for (int y = 0; y < source.height; ++y) {
    srcRows.push_back(src.Pixel(0, y));
    dstRows.push_back(dst.Pixel(0, y));
  }
  kestrovin::EmbossRows(srcRows.data(), source.width, source.height, dstRows.data(), path);
  EXPECT_EQ(src.pixels, source.pixels) << "the source was written";
  return dst;
}

const EmbossPath kPaths[] = {EmbossPath::kReference, EmbossPath::kBest};

TEST(EmbossFilter, SinglePixelAddsOffsetAndSaturates) {
  const struct {
    uint8_t in, out;
  } cases[] = {{0, 128}, {100, 228}, {127, 255}, {128, 255}, {255, 255}};
  for (EmbossPath path : kPaths)
    for (const auto& c : cases) {
      const Image out = Emboss(UniformImage(1, 1, c.in, c.in, c.in), path);
      EXPECT_EQ(out.pixels, Bytes(3, c.out)) << "value " << int(c.in);
    }
}

TEST(EmbossFilter, UniformAreaKeepsEachChannelPlusOffset) {
  for (EmbossPath path : kPaths) {
    const Image out = Emboss(UniformImage(5, 4, 10, 20, 30), path);
    for (size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(out.pixels[i], 138);      // blue
      ASSERT_EQ(out.pixels[i + 1], 148);  // green
      ASSERT_EQ(out.pixels[i + 2], 158);  // red
    }
  }
}

TEST(EmbossFilter, WhiteCentreOnBlack) {
  Image in = UniformImage(3, 3, 0, 0, 0);
  memset(in.Pixel(1, 1), 255, 3);
  const uint8_t expected[3][3] = {{255, 255, 128}, {255, 255, 0}, {128, 0, 0}};
  for (EmbossPath path : kPaths) {
    const Image out = Emboss(in, path);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        EXPECT_EQ(out.Pixel(x, y)[0], expected[y][x]) << x << "," << y;
    EXPECT_EQ(out.pixels, Emboss(in, path).pixels);
  }
}

TEST(EmbossFilter, ChannelsStayApart) {
  // Only red has an edge; blue and green stay uniform.
  Image in = UniformImage(4, 3, 50, 60, 0);
  for (int y = 0; y < 3; ++y) in.Pixel(3, y)[2] = 200;
  for (EmbossPath path : kPaths) {
    const Image out = Emboss(in, path);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(out.Pixel(x, y)[0], 178);
        EXPECT_EQ(out.Pixel(x, y)[1], 188);
      }
    EXPECT_EQ(out.Pixel(1, 1)[2], 128);  // the step is out of its reach
    EXPECT_EQ(out.Pixel(2, 1)[2], 255);  // 128 + 600 from the right taps
  }
}

TEST(EmbossFilter, MatchesSinglePrecisionDefinition) {
  const struct {
    int width, height;
  } sizes[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 7}, {17, 3}, {33, 9}, {64, 4}};
  for (const auto& s : sizes)
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const Image in = PatternImage(s.width, s.height, seed);
      const Image expected = EmbossOracle(in);
      for (EmbossPath path : kPaths)
        EXPECT_EQ(Emboss(in, path, uint8_t(seed * 77)).pixels, expected.pixels)
            << s.width << "x" << s.height << " seed " << seed;
    }
}

TEST(EmbossFilter, EdgeTapsReadTheEdgeItself) {
  // A gradient across x and y: a clamped edge tap differs from a wrapped or
  // zero one at every border.
  Image in{6, 5, Bytes(6 * 5 * 3)};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      uint8_t* p = in.Pixel(x, y);
      p[0] = uint8_t(20 * x + 3 * y);
      p[1] = uint8_t(7 * x + 30 * y);
      p[2] = uint8_t(250 - 40 * x);
    }
  for (EmbossPath path : kPaths) EXPECT_EQ(Emboss(in, path).pixels, EmbossOracle(in).pixels);
}

TEST(EmbossFilter, NonPositiveSizeWritesNothing) {
  uint8_t row[3] = {1, 2, 3};
  uint8_t out[3] = {9, 9, 9};
  uint8_t* src[1] = {row};
  uint8_t* dst[1] = {out};
  const struct {
    int width, height;
  } sizes[] = {{0, 1}, {1, 0}, {-1, 1}, {1, -1}};
  for (const auto& s : sizes) {
    kestrovin::EmbossRows(src, s.width, s.height, dst);
    EXPECT_EQ(out[0] + out[1] + out[2], 27);
  }
}

TEST(EmbossFilter, ClampToByteLimits) {
  const struct {
    int in, out;
  } cases[] = {{-1020, 0}, {-1, 0}, {0, 0}, {128, 128}, {255, 255}, {256, 255}, {1275, 255}};
  for (const auto& c : cases) EXPECT_EQ(kestrovin::ClampToByte(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrovin_test

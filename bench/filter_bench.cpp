// The filter pass alone, one thread, at 4096 x 4096 and 8192 x 8192: each row
// function of the library, OpenCV's filter2D with the same kernel, and memcpy
// of the same bytes. Every contender's output is checked against the
// reference before anything is timed; a mismatch ends the program.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "filter/emboss.h"

namespace {

using kestrovin::EmbossPath;

// Rows in separate heap blocks, as a call holds them.
struct Rows {
  // Sizes are in pixels, and table[y] points to row y. Rows neither frees its blocks nor copies
  // them: a copy of the struct shares the same pixels.
  int width = 0, height = 0;
  std::vector<uint8_t*> table;
  // Three bytes a pixel with no padding, so a width of 4096 gives 12288.
  size_t RowBytes() const { return static_cast<size_t>(width) * 3; }
};

// Returns a zeroed block that the caller owns. Running out of memory aborts, so callers never see
// null.
uint8_t* AllocateRow(size_t bytes) {
  uint8_t* row = static_cast<uint8_t*>(malloc(bytes));
  if (row == nullptr) abort();
  memset(row, 0, bytes);  // faulted in before any timing
  return row;
}

// Source and destination rows are allocated in turn, as AllocateRowTables
// does, so that their addresses relate as in a call.
void AllocateRows(int width, int height, Rows* source, Rows* destination) {
  *source = Rows{width, height, {}};
  *destination = Rows{width, height, {}};
  for (int y = 0; y < height; ++y) {
    source->table.push_back(AllocateRow(source->RowBytes()));
    destination->table.push_back(AllocateRow(source->RowBytes()));
  }
}

struct Image {
  Rows source, destination, expected;
  cv::Mat sourceMat, destinationMat;
};

// Gradients with noise, as make_bmp writes them.
void FillSource(Rows& rows) {
  // The fixed seed makes each run filter the same pixels. The state advances once per sample, so
  // changing the loop order changes the image.
  uint32_t state = 12345;
  for (int y = 0; y < rows.height; ++y)
    for (int x = 0; x < rows.width; ++x)
      for (int c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        // At x = 100, y = 50, c = 0 the gradient is (100 + 150) / 8 = 31, and the top four bits of
        // the state add 0 to 15. Larger sums wrap modulo 256 in the cast below.
        const uint32_t smooth = static_cast<uint32_t>(x * (c + 1) + y * (3 - c)) / 8 + (state >> 28);
        // True for about one sample in 16, which then takes the state's top byte instead of the
        // gradient.
        const bool noisy = (state >> 20) % 16 == 0;
        rows.table[static_cast<size_t>(y)][3 * x + c] = static_cast<uint8_t>(noisy ? state >> 24 : smooth);
      }
}

// The weights add up to 1, so a flat area keeps its value before the offset is added. filter2D
// correlates, that is, it doesn't flip the kernel, so the weights stand here in the order they are
// laid over the pixels.
cv::Mat Kernel() {
  return (cv::Mat_<float>(3, 3) << -2, -1, 0, -1, 1, 1, 0, 1, 2);
}

void OpenCvEmboss(const cv::Mat& source, cv::Mat& destination) {
  // A depth of -1 keeps the source's 8 bits, with results saturated to 0..255, and the point (-1,
  // -1) anchors the kernel at its centre. The destination is reallocated only when its size or
  // type doesn't fit.
  cv::filter2D(source, destination, -1, Kernel(), cv::Point(-1, -1), kestrovin::kEmbossOffset,
               cv::BORDER_REPLICATE);
}

// Takes both dimensions from a, so b must have at least as many rows, each at least as long.
bool SameRows(const Rows& a, const Rows& b) {
  for (int y = 0; y < a.height; ++y)
    if (memcmp(a.table[static_cast<size_t>(y)], b.table[static_cast<size_t>(y)], a.RowBytes()) != 0)
      return false;
  return true;
}

// Goes through mat.ptr for each row, so a stride wider than the pixels would not matter. The
// matrix must hold 8-bit, three-channel pixels of the same size.
bool MatEqualsRows(const cv::Mat& mat, const Rows& rows) {
  for (int y = 0; y < rows.height; ++y)
    if (memcmp(mat.ptr<uint8_t>(y), rows.table[static_cast<size_t>(y)], rows.RowBytes()) != 0)
      return false;
  return true;
}

const char* PathName(EmbossPath path) {
  switch (path) {
    case EmbossPath::kReference: return "reference";
    case EmbossPath::kPortable: return "portable";
    case EmbossPath::kSse2: return "sse2";
    case EmbossPath::kAvx2: return "avx2";
    case EmbossPath::kBest: return "best";
  }
  return "?";
}

// Sets the order both of the checks in PrepareImage and of the benchmarks registered in main.
const EmbossPath kPaths[] = {EmbossPath::kReference, EmbossPath::kPortable, EmbossPath::kSse2,
                             EmbossPath::kAvx2, EmbossPath::kBest};

// Builds the image and checks every contender; returns null on a mismatch.
Image* PrepareImage(int size) {
  // The caller gets a bare pointer that must stay valid until the benchmarks have run, since each
  // registered one keeps it.
  Image* image = new Image;
  AllocateRows(size, size, &image->source, &image->destination);
  image->expected = Rows{size, size, {}};
  // Allocated after the source and destination pairs, so these blocks don't come between them.
  for (int y = 0; y < size; ++y) image->expected.table.push_back(AllocateRow(image->source.RowBytes()));
  FillSource(image->source);
  kestrovin::EmbossRows(image->source.table.data(), size, size, image->expected.table.data(),
                        EmbossPath::kReference);
  for (EmbossPath path : kPaths) {
    // A path that isn't available here is passed over and doesn't count as a mismatch.
    if (!kestrovin::EmbossPathAvailable(path)) continue;
    memset(image->destination.table[0], 0xA5, image->destination.RowBytes());
    kestrovin::EmbossRows(image->source.table.data(), size, size,
                          image->destination.table.data(), path);
    if (!SameRows(image->destination, image->expected)) {
      fprintf(stderr, "%s differs from the reference at %dx%d\n", PathName(path), size, size);
      return nullptr;
    }
  }
  image->sourceMat.create(size, size, CV_8UC3);
  // The matrix has its own storage, so the separate rows are copied in one by one.
  for (int y = 0; y < size; ++y)
    memcpy(image->sourceMat.ptr<uint8_t>(y), image->source.table[static_cast<size_t>(y)],
           image->source.RowBytes());
  // This untimed call also allocates destinationMat, which the timed calls then reuse.
  OpenCvEmboss(image->sourceMat, image->destinationMat);
  if (!MatEqualsRows(image->destinationMat, image->expected)) {
    fprintf(stderr, "OpenCV filter2D differs from the reference at %dx%d\n", size, size);
    return nullptr;
  }
  return image;
}

// Widened before multiplying: a size of 32768 would give 3221225472, too large for a 32-bit int.
int64_t ImageBytes(int size) { return static_cast<int64_t>(size) * size * 3; }

void BenchPath(benchmark::State& state, Image* image, EmbossPath path) {
  const int size = image->source.width;
  for (auto _ : state) {
    kestrovin::EmbossRows(image->source.table.data(), size, size,
                          image->destination.table.data(), path);
    // Makes the compiler treat the written pixels as observed, so it can't drop the stores as
    // unused.
    benchmark::ClobberMemory();
  }
  // Counts the image's bytes once per pass, not reads plus writes. The other benchmarks do the
  // same, so their rates compare directly.
  state.SetBytesProcessed(state.iterations() * ImageBytes(size));
}

void BenchOpenCv(benchmark::State& state, Image* image) {
  for (auto _ : state) {
    OpenCvEmboss(image->sourceMat, image->destinationMat);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * ImageBytes(image->source.width));
}

void BenchMemcpy(benchmark::State& state, Image* image) {
  const size_t rowBytes = image->source.RowBytes();
  for (auto _ : state) {
    // One memcpy per row, since the rows are separate blocks; this meets the same scattered
    // addresses as the filter.
    for (size_t y = 0; y < image->source.table.size(); ++y)
      memcpy(image->destination.table[y], image->source.table[y], rowBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * ImageBytes(image->source.width));
}

}  // namespace

int main(int argc, char** argv) {
  // Keeps OpenCV on the calling thread, both in the check and in the timing.
  cv::setNumThreads(1);
  // Takes the benchmark library's own flags out of argv before anything is registered.
  benchmark::Initialize(&argc, argv);
  // Both sizes are prepared, checked and registered before the first measurement, so both images
  // are in memory during all of them.
  for (int size : {4096, 8192}) {
    Image* image = PrepareImage(size);
    if (image == nullptr) return 1;
    const std::string suffix = "/" + std::to_string(size);
    for (EmbossPath path : kPaths) {
      if (!kestrovin::EmbossPathAvailable(path)) continue;
      // Names come out as filter/sse2/4096, which lets a filter flag pick a path or a size.
      benchmark::RegisterBenchmark((std::string("filter/") + PathName(path) + suffix).c_str(),
                                   BenchPath, image, path)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("filter/opencv_filter2d" + suffix).c_str(), BenchOpenCv, image)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("filter/memcpy" + suffix).c_str(), BenchMemcpy, image)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // Goes to stderr, which keeps it out of a report written to standard output.
  fprintf(stderr, "every row function and OpenCV filter2D match the reference\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

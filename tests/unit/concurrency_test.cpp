// Many calls at once, each with its own writer thread: the library shares
// nothing between calls, so every output is exact. Run under
// ThreadSanitizer (the tsan preset), this also shows the caller and each
// writer hand their chunks over without a race.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "call/emboss_file.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

TEST(Concurrency, ManyCallsAtOnceEachWithItsWriter) {
  constexpr int kThreads = 8, kCallsEach = 4;
  TempDir dir;
  std::vector<Bytes> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const BmpLayout layout{t % 2 == 1, 40, Bytes(size_t(t), 1), Bytes(size_t(3 * t), 2)};
    const Image image = PatternImage(40 + 7 * t, 60 + t, uint32_t(t));
    WriteFile(dir.File("in" + std::to_string(t) + ".bmp"), EncodeBmp(image, layout));
    expected[t] = ExpectedOutput(image, layout);
  }
  // The calls' lines would interleave; they go nowhere here.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  std::vector<int> statuses(kThreads * kCallsEach, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      kestrovin::EmbossSettings settings;
      settings.chunkBytes = size_t(500 + 100 * t);  // a few rows a chunk
      settings.writer = kestrovin::WriterChoice::kThread;
      const std::wstring in = Widen(dir.File("in" + std::to_string(t) + ".bmp"));
      for (int c = 0; c < kCallsEach; ++c) {
        const std::wstring out =
            Widen(dir.File("out" + std::to_string(t) + "-" + std::to_string(c) + ".bmp"));
        statuses[t * kCallsEach + c] = kestrovin::EmbossFile(in.c_str(), out.c_str(), settings);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);
  for (int t = 0; t < kThreads; ++t)
    for (int c = 0; c < kCallsEach; ++c) {
      EXPECT_EQ(statuses[t * kCallsEach + c], KESTROVIN_OK);
      EXPECT_EQ(ReadFile(dir.File("out" + std::to_string(t) + "-" + std::to_string(c) + ".bmp")),
                expected[t])
          << "thread " << t << ", call " << c;
    }
}

}  // namespace
}  // namespace kestrovin_test

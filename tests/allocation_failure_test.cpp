// Every allocation a call makes is made to fail in turn, for every N until a
// call completes without reaching the Nth: each outcome must be a clean
// failure or a correct output, with nothing left behind.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fifo_feeder.h"
#include "heap_control.h"
#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

struct Outcome {
  int status;
  std::string out;
  bool failed;                // the armed allocation was reached
  size_t failedSize;          // what it asked for
  std::vector<size_t> sizes;  // every request up to and including it
  HeapTally before, after;
  int descriptorsBefore, descriptorsAfter;
};

// Runs one call with its stdout captured and the nth allocation inside it
// made to fail. Everything the capture itself needs is set up outside the
// armed window.
Outcome CallFailingAllocation(const std::string& input, const std::string& output, long n) {
  const std::wstring in = Widen(input), out = Widen(output);
  fflush(stdout);
  FILE* capture = tmpfile();
  if (capture == nullptr) abort();
  const int saved = dup(STDOUT_FILENO);
  Outcome o{};
  o.descriptorsBefore = OpenDescriptorCount();
  dup2(fileno(capture), STDOUT_FILENO);
  o.before = HeapNow();
  FailAllocation(n);
  o.status = Kestrovin(in.c_str(), out.c_str());
  o.failed = AllocationFailed();
  FailAllocation(0);
  o.after = HeapNow();
  dup2(saved, STDOUT_FILENO);
  o.descriptorsAfter = OpenDescriptorCount();
  close(saved);
  o.failedSize = FailedAllocationSize();
  o.sizes.assign(RecordedSizes(), RecordedSizes() + std::min(RecordedSizeCount(), kRecordedSizes));
  rewind(capture);
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, capture)) > 0) o.out.append(buffer, got);
  fclose(capture);
  return o;
}

size_t CountErrorLines(const std::string& out) {
  size_t count = 0;
  for (size_t at = 0; (at = out.find("Error: ", at)) != std::string::npos; ++at)
    count += at == 0 || out[at - 1] == '\n';
  return count;
}

// What a successful call writes: the input's bytes around the pixels, the
// embossed rows between them.
Bytes Expected(const Image& image, const BmpLayout& layout) {
  Bytes expected = EncodeBmp(EmbossOracle(image), layout);
  const Bytes input = EncodeBmp(image, layout);
  std::copy_n(input.begin(), 54, expected.begin());
  return expected;
}

TEST(AllocationFailure, EveryAllocationOfACallFailsCleanly) {
  if (!HeapControlAvailable())
    GTEST_SKIP() << "the heap is not interposed here (a sanitizer-only build, or valgrind)";
  // 37 pixels make 111-byte rows, a size no other block of the call has, so
  // a failed row is told apart from everything else by its size.
  constexpr int kWidth = 37, kHeight = 4;
  constexpr size_t kRowBytes = kWidth * 3;
  const Image image = PatternImage(kWidth, kHeight, 9);
  const struct {
    const char* name;
    BmpLayout layout;
    const char* output;  // relative to the directory
    bool outputExists;   // a file of other bytes is there before the call
    bool outputIsLink;   // the output is a link to "target.bmp"
    bool piped;          // the input is a FIFO, read without knowing its size
  } cases[] = {
      {"new output", {}, "out.bmp", false, false, false},
      {"replaced output, gap and trailer, top-down",
       {true, 124, Bytes(84, 7), Bytes(9, 5)},
       "out.bmp",
       true,
       false,
       false},
      {"output is the input", {false, 40, Bytes(12, 1), Bytes(3, 2)}, "in.bmp", true, false, false},
      {"output through a link", {}, "link.bmp", true, true, false},
      {"piped input, gap and trailer",
       {false, 40, Bytes(12, 1), Bytes(3, 2)},
       "out.bmp",
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = EncodeBmp(image, c.layout);
    const Bytes expected = Expected(image, c.layout);
    const Bytes previous(33, 0xEE);
    const bool failingBefore = HasFailure();
    int rowFailures = 0;
    long n = 1;
    for (;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      TempDir dir;
      FifoFeeder feeder{};
      if (c.piped) {
        feeder = FeedFifo(dir.File("in.bmp"), input);
        ASSERT_GT(feeder.writer, 0);
      } else {
        WriteFile(dir.File("in.bmp"), input);
      }
      const std::string target = c.outputIsLink ? "target.bmp" : c.output;
      if (c.outputExists && target != "in.bmp") WriteFile(dir.File(target), previous);
      if (c.outputIsLink) {
        ASSERT_EQ(symlink("target.bmp", dir.File(c.output).c_str()), 0);
      }
      const std::vector<std::string> names = dir.Names();
      const Bytes before = ReadFile(dir.File(target));

      const Outcome o = CallFailingAllocation(dir.File("in.bmp"), dir.File(c.output), n);
      if (c.piped) {
        FinishFeeding(feeder);
        mkfifo(dir.File("in.bmp").c_str(), 0644);  // as it was listed
      }

      EXPECT_EQ(o.after.blocks, o.before.blocks) << "heap blocks leaked";
      EXPECT_EQ(o.after.bytes, o.before.bytes) << "heap bytes leaked";
      EXPECT_EQ(o.descriptorsAfter, o.descriptorsBefore) << "a file was left open";
      std::vector<std::string> namesAfter = names;
      if (o.status == KESTROVIN_OK && !c.outputExists) {
        namesAfter.push_back(target);
        std::sort(namesAfter.begin(), namesAfter.end());
      }
      EXPECT_EQ(dir.Names(), namesAfter) << "a temporary file was left, or one was lost";
      EXPECT_LE(CountErrorLines(o.out), 1u) << o.out;
      if (o.status == KESTROVIN_OK) {
        EXPECT_EQ(ReadFile(dir.File(target)), expected) << "999 with a wrong output";
        EXPECT_EQ(CountErrorLines(o.out), 0u) << o.out;
      } else {
        EXPECT_EQ(o.status, KESTROVIN_FAILED);
        EXPECT_TRUE(o.failed) << "a call that reached no failure failed";
        EXPECT_EQ(ReadFile(dir.File(target)), before) << "a failed call changed the output";
      }
      if (o.failed && o.failedSize == kRowBytes) {
        ++rowFailures;
        // Source row i and destination row i are the (2i)th and (2i+1)th.
        const long rowBlocks = std::count(o.sizes.begin(), o.sizes.end() - 1, kRowBytes);
        EXPECT_EQ(o.out, "Input image: 37x4 pixels\nError: Memory allocation failed for row " +
                             std::to_string(rowBlocks / 2) + "\n");
      }
      if (o.failed && o.failedSize == kHeight * sizeof(void*)) {
        EXPECT_EQ(o.out, "Input image: 37x4 pixels\nError: Memory allocation failed\n");
      }
      if (!o.failed) {
        EXPECT_EQ(o.status, KESTROVIN_OK) << o.out;
        break;
      }
      if (HasFailure() && !failingBefore) break;  // one N's report is enough to read
    }
    EXPECT_EQ(rowFailures, 2 * kHeight) << "every source and destination row failed once";
    printf("  %s: %ld allocations failed in turn\n", c.name, n - 1);
  }
}

}  // namespace
}  // namespace kestrovin_test

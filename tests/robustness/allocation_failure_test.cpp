// Every allocation a call makes is made to fail in turn, for every N until a
// call completes without reaching the Nth. Each allocation has one right
// outcome, told by what it was for (see Promised below), with nothing left
// behind; a window block that can't be had names the first row it was to
// hold, and only the writer thread's own allocations may fail unseen.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fifo_feeder.h"
#include "call/emboss_file.h"
#include "heap_control.h"
#include "kestrovin.h"
#include "syscall_faults.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedRuntime = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedRuntime = true;
#else
constexpr bool kSanitizedRuntime = false;
#endif
#else
constexpr bool kSanitizedRuntime = false;
#endif

struct Outcome {
  int status;
  std::string out;
  bool failed;                // the armed allocation was reached
  size_t failedSize;          // what it asked for
  std::vector<size_t> sizes;  // every request up to and including it
  HeapTally before, after;
  int descriptorsBefore, descriptorsAfter;
  bool inputOpened;   // an open was made before the call failed: the input's
  bool outputMade;    // the output file was asked for
};

// Runs one call with its stdout captured and the nth allocation inside it
// made to fail. Everything the capture itself needs is set up outside the
// armed window.
Outcome CallFailingAllocation(const std::string& input, const std::string& output, long n,
                              const kestrovin::EmbossSettings& settings) {
  const std::wstring in = Widen(input), out = Widen(output);
  fflush(stdout);
  FILE* capture = tmpfile();
  if (capture == nullptr) abort();
  const int saved = dup(STDOUT_FILENO);
  Outcome o{};
  o.descriptorsBefore = OpenDescriptorCount();
  dup2(fileno(capture), STDOUT_FILENO);
  o.before = HeapNow();
  FailSyscall(Syscall::kRead, 0, 0);  // counts the opens from here
  FailAllocation(n);
  o.status = kestrovin::EmbossFile(in.c_str(), out.c_str(), settings);
  o.failed = AllocationFailed();
  FailAllocation(0);
  o.inputOpened = SyscallCount(Syscall::kOpen) > 0;
  o.outputMade = SyscallCount(Syscall::kTmpfile) > 0;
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

TEST(AllocationFailure, EveryAllocationOfACallFailsCleanly) {
  if (!HeapControlAvailable())
    GTEST_SKIP() << "the heap is not interposed here (a sanitizer-only build, or valgrind)";
  using kestrovin::WriterChoice;
  FillThreadCaches();
  // 37 pixels make 112-byte stored rows. Each way of running the call gives
  // the window's blocks sizes that no other block of the call has, so a
  // failed block is told apart by its size.
  constexpr int kWidth = 37, kHeight = 4;
  constexpr size_t kStride = 112;
  const struct Way {
    const char* name;
    kestrovin::EmbossSettings settings;
    size_t rowBlock;    // the rows read at a time and the two before them
    size_t chunkBlock;  // one chunk of the output, where it is a block of its own
    size_t chunks;      // chunks of their own
    size_t rowsPerChunk;
  } ways[] = {
      // What Kestrovin does with an image this small: all four rows read at
      // once, one chunk of at least 16 KiB, no writer thread; the rows and
      // the chunk are one block.
      {"as Kestrovin runs it", {}, 6 * kStride + 64 + 16384 + 64, 0, 0, 146},
      // Three rows a chunk, three chunks, and the writes on a thread.
      {"small chunks, writer thread",
       {kestrovin::EmbossPath::kBest, 3 * kStride, WriterChoice::kThread},
       5 * kStride + 64,
       3 * kStride + 64,
       3,
       3},
  };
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
  for (const Way& way : ways)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ", " + c.name);
      // AddressSanitizer's runtime allocates as a new thread starts, and
      // can't go on when that fails; the writer thread's own allocations
      // are swept in the plain build.
      if (kSanitizedRuntime && way.settings.writer == WriterChoice::kThread) continue;
      const Bytes input = EncodeBmp(image, c.layout);
      const Bytes expected = ExpectedOutput(image, c.layout);
      const Bytes previous(33, 0xEE);
      const auto rowIndex = [&c](size_t storedRow) {
        return c.layout.topDown ? int(storedRow) : kHeight - 1 - int(storedRow);
      };
      const std::string sizeLine = "Input image: 37x4 pixels\n";
      const std::string loaded =
          sizeLine + "Input image loaded successfully\nApplying emboss filter...\n";
      const bool failingBefore = HasFailure();
      int rowBlockFailures = 0, chunkFailures = 0, absorbed = 0;
      long n = 1;
      for (;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        TempDir dir;
        const FifoFeeder feeder = PutInput(dir.File("in.bmp"), input, c.piped);
        ASSERT_GE(feeder.writer, 0);
        const std::string target = c.outputIsLink ? "target.bmp" : c.output;
        if (c.outputExists && target != "in.bmp") WriteFile(dir.File(target), previous);
        if (c.outputIsLink) {
          ASSERT_EQ(symlink("target.bmp", dir.File(c.output).c_str()), 0);
        }
        const std::vector<std::string> names = dir.Names();
        const Bytes before = ReadFile(dir.File(target));

        const Outcome o =
            CallFailingAllocation(dir.File("in.bmp"), dir.File(c.output), n, way.settings);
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
          EXPECT_EQ(o.out, loaded);
          absorbed += o.failed;
        } else {
          EXPECT_EQ(o.status, KESTROVIN_FAILED);
          EXPECT_TRUE(o.failed) << "a call that reached no failure failed";
          EXPECT_EQ(ReadFile(dir.File(target)), before) << "a failed call changed the output";
          // Which allocation failed shows in how far the call had come and
          // in its size; each has its one line. Before the input is opened:
          // its path. Before the output file is asked for: the output's path
          // (its line after the loading lines) or the output's name and the
          // blocks that resolve it (the output can't be opened: no line).
          // Once the output is there: the window's blocks and a pipe's
          // read-ahead (whole rows), which name the row they were to hold,
          // or the window's tables of a few pointers. The writer thread's
          // own allocations don't fail the call at all.
          const bool rowBlock = o.failedSize == way.rowBlock ||
                                (way.chunkBlock > 0 && o.failedSize == way.chunkBlock) ||
                                (c.piped && o.failedSize % kStride == 0 &&
                                 o.failedSize <= size_t(kHeight) * kStride);
          if (!o.inputOpened) {
            EXPECT_EQ(o.out, "Error: Memory allocation failed\n");
          } else if (!o.outputMade) {
            EXPECT_TRUE(o.out == loaded || o.out == loaded + "Error: Memory allocation failed\n")
                << o.out;
          } else if (rowBlock) {
            EXPECT_EQ(o.out.rfind(sizeLine + "Error: Memory allocation failed for row ", 0), 0u)
                << o.out;
            EXPECT_EQ(CountErrorLines(o.out), 1u) << o.out;
          } else {
            EXPECT_EQ(o.out, sizeLine + "Error: Memory allocation failed\n")
                << "a block of " << o.failedSize << " bytes";
          }
        }
        if (o.failed && o.failedSize == way.rowBlock) {
          ++rowBlockFailures;
          EXPECT_EQ(o.out, sizeLine + "Error: Memory allocation failed for row " +
                               std::to_string(rowIndex(0)) + "\n");
        }
        if (o.failed && way.chunkBlock > 0 && o.failedSize == way.chunkBlock) {
          // Chunk c holds stored rows from c * rowsPerChunk on; one that only
          // the bytes after the pixels would reach names the last row.
          const size_t chunk =
              size_t(std::count(o.sizes.begin(), o.sizes.end() - 1, way.chunkBlock));
          ++chunkFailures;
          EXPECT_EQ(o.out, sizeLine + "Error: Memory allocation failed for row " +
                               std::to_string(rowIndex(std::min(chunk * way.rowsPerChunk,
                                                                 size_t(kHeight) - 1))) +
                               "\n");
        }
        if (!o.failed) {
          EXPECT_EQ(o.status, KESTROVIN_OK) << o.out;
          break;
        }
        if (HasFailure() && !failingBefore) break;  // one N's report is enough to read
      }
      EXPECT_EQ(rowBlockFailures, 1) << "the window's row block failed once";
      EXPECT_EQ(chunkFailures, int(way.chunks)) << "every chunk of the output failed once";
      // A writer thread that can't be had leaves the writes to the caller.
      if (way.settings.writer == WriterChoice::kThread) {
        EXPECT_GE(absorbed, 1) << "a writer thread that couldn't start failed the call";
      } else {
        EXPECT_EQ(absorbed, 0) << "a failed allocation went unseen";
      }
      printf("  %s, %s: %ld allocations failed in turn\n", way.name, c.name, n - 1);
    }
}

}  // namespace
}  // namespace kestrovin_test

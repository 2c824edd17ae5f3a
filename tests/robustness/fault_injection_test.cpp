// Every system call a call makes on its files and its writer thread is made
// to fail in turn: the nth read, write, open, close, sync, rename, space
// reservation and thread creation, for each n the call reaches. Each run
// must give 999 with the exact output, or 1 with at most one error line and
// the output path as it was, with nothing left behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "call/emboss_file.h"
#include "kestrovin.h"
#include "syscall_faults.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

using kestrovin::EmbossSettings;
using kestrovin::WriterChoice;

EmbossSettings settingsInUse;
int EmbossWithSettings(const wchar_t* input, const wchar_t* output) {
  return kestrovin::EmbossFile(input, output, settingsInUse);
}

const struct Way {
  const char* name;
  EmbossSettings settings;
} kWays[] = {
    {"one chunk, caller's thread", {}},
    {"small chunks, writer thread",
     {kestrovin::EmbossPath::kBest, 700, WriterChoice::kThread}},
};

const struct Target {
  const char* name;
  const char* output;
  bool exists;
} kTargets[] = {
    {"new output", "out.bmp", false},
    {"existing output", "out.bmp", true},
    {"output is the input", "in.bmp", true},
};

TEST(SyscallFaults, EveryCallFailsCleanlyInTurn) {
  const BmpLayout layout{false, 40, Bytes(10, 1), Bytes(5, 2)};
  const Image image = PatternImage(60, 40, 5);
  const Bytes input = EncodeBmp(image, layout);
  const Bytes expected = ExpectedOutput(image, layout);
  const Bytes previous(77, 0xEE);
  for (const Way& way : kWays)
    for (const Target& target : kTargets)
      for (int k = 0; k < int(Syscall::kCount); ++k) {
        const Syscall kind = Syscall(k);
        SCOPED_TRACE(std::string(way.name) + ", " + target.name + ", " + SyscallName(kind));
        const bool failingBefore = HasFailure();
        long n = 1;
        for (;; ++n) {
          SCOPED_TRACE("call " + std::to_string(n));
          TempDir dir;
          WriteFile(dir.File("in.bmp"), input);
          const bool self = std::string(target.output) == "in.bmp";
          if (target.exists && !self) WriteFile(dir.File(target.output), previous);
          const Bytes before = target.exists ? ReadFile(dir.File(target.output)) : Bytes();
          const std::vector<std::string> names = dir.Names();
          settingsInUse = way.settings;
          const std::wstring in = Widen(dir.File("in.bmp")), out = Widen(dir.File(target.output));
          FailSyscall(kind, n, kind == Syscall::kThread ? EAGAIN : EIO);
          const CallResult r = CaptureCall(EmbossWithSettings, in.c_str(), out.c_str());
          const bool reached = SyscallFailed();
          FailSyscall(kind, 0, 0);

          EXPECT_LE(CountErrorLines(r.out), 1u) << r.out;
          std::vector<std::string> namesAfter = names;
          if (r.status == KESTROVIN_OK) {
            EXPECT_EQ(ReadFile(dir.File(target.output)), expected) << "999 with a wrong output";
            if (!target.exists) namesAfter.push_back(target.output);
            std::sort(namesAfter.begin(), namesAfter.end());
          } else {
            EXPECT_EQ(r.status, KESTROVIN_FAILED);
            EXPECT_TRUE(reached) << "a call that met no fault failed: " << r.out;
            EXPECT_EQ(FileExists(dir.File(target.output)), target.exists);
            if (target.exists) {
              EXPECT_EQ(ReadFile(dir.File(target.output)), self ? input : before)
                  << "a failed call changed the output";
            }
          }
          EXPECT_EQ(dir.Names(), namesAfter) << "a temporary file was left, or one was lost";
          if (!reached) break;
          if (HasFailure() && !failingBefore) break;  // one n's report is enough to read
        }
        // Every kind is reached: a sync where a file is replaced, a thread
        // where the writes get one.
        const bool replacing = target.exists;
        const bool threaded = way.settings.writer == WriterChoice::kThread;
        if ((kind != Syscall::kSync || replacing) && (kind != Syscall::kThread || threaded)) {
          EXPECT_GT(n, 1) << "never reached";
        }
        printf("  %s, %s: %ld %s calls failed in turn\n", way.name, target.name, n - 1,
               SyscallName(kind));
      }
}

// Transfers cut short and interrupted are carried on to the end: the same
// bytes and lines as a call that met none, from a file and through a pipe.
TEST(SyscallFaults, ShortAndInterruptedTransfersAreRetried) {
  const BmpLayout layout{true, 40, Bytes(30, 1), Bytes(50, 2)};
  const Image image = PatternImage(33, 21, 8);
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(image, layout));
  const Bytes expected = ExpectedOutput(image, layout);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    settingsInUse = way.settings;
    const std::wstring in = Widen(dir.File("in.bmp")), out = Widen(dir.File("out.bmp"));
    ChopTransfers(true);
    const CallResult r = CaptureCall(EmbossWithSettings, in.c_str(), out.c_str());
    ChopTransfers(false);
    EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
    EXPECT_EQ(r.out,
              "Input image: 33x21 pixels\nInput image loaded successfully\n"
              "Applying emboss filter...\n");
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), expected);
  }
}

}  // namespace
}  // namespace kestrovin_test

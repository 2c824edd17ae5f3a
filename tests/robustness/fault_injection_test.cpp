// Every system call a call makes on its files, its writer thread and its
// signal mask is made to fail in turn: the nth read, write, open, close,
// sync, rename, link, space reservation, thread creation and signal-mask
// change, for each n the call reaches, with the output unnamed while written
// and with the named temporary file of a system without unnamed files. Each
// failure has one right outcome, which the table in PromisedOutcome states;
// whatever the outcome, nothing is left behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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
  int refuseTmpfile;  // the error every O_TMPFILE open gets, or 0
} kWays[] = {
    {"one chunk, caller's thread", {}, 0},
    {"small chunks, writer thread", {kestrovin::EmbossPath::kBest, 700, WriterChoice::kThread}, 0},
    {"one chunk, caller's thread, no unnamed files", {}, EOPNOTSUPP},
    {"small chunks, writer thread, no unnamed files",
     {kestrovin::EmbossPath::kBest, 700, WriterChoice::kThread},
     EOPNOTSUPP},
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

// The image every sweep embosses: 60 x 40, 10 bytes between the headers and
// the pixels, 5 after them.
constexpr int kWidth = 60, kHeight = 40;
constexpr long long kStride = 180, kPixels = 64, kPixelEnd = kPixels + kHeight * kStride;

const char kSizeLine[] = "Input image: 60x40 pixels\n";
const char kLoaded[] =
    "Input image: 60x40 pixels\nInput image loaded successfully\n"
    "Applying emboss filter...\n";

struct Promise {
  bool done;          // 999 with the exact output
  std::string lines;  // everything printed, or all before the write error
  bool writeError;    // one "Error: Cannot write" line follows `lines`
};

// What the library promises when `failed` is the one call that failed.
Promise PromisedOutcome(const FailedCall& failed) {
  const Promise done{true, kLoaded, false};
  const Promise notWritten{false, std::string(kLoaded) + "Error: Cannot write output file\n",
                           false};
  const bool createsOutput = failed.openFlags >= 0 &&
                             ((failed.openFlags & O_CREAT) != 0 ||
                              (failed.openFlags & O_TMPFILE) == O_TMPFILE);
  switch (failed.kind) {
    case Syscall::kRead: {
      // The one line names what the failed read was to bring: a header, a
      // row (the bytes before the pixels lead to the first stored row), or
      // the bytes after the pixels, of which no line speaks.
      const long long at = failed.offset;
      if (at < 14) return {false, "Error: Cannot read BMP file header\n", false};
      if (at < 54) return {false, "Error: Cannot read BMP info header\n", false};
      if (at >= kPixelEnd) return {false, kSizeLine, false};
      const long long stored = at < kPixels ? 0 : (at - kPixels) / kStride;
      return {false,
              kSizeLine + std::string("Error: Cannot read pixel data at row ") +
                  std::to_string(kHeight - 1 - stored) + "\n",
              false};
    }
    case Syscall::kWrite:
      return {false, kLoaded, true};
    case Syscall::kOpen:
      // The input can't be opened: no line. The output can't: the loading
      // lines alone.
      return {false, (failed.openFlags & O_ACCMODE) == O_RDONLY ? "" : kLoaded, false};
    case Syscall::kClose:
      // Only the output's close can lose data. The input has been read
      // whole, the probe of an existing output wrote nothing, and a
      // descriptor no interposed open made is the test's own.
      return createsOutput ? notWritten : done;
    case Syscall::kSync:
    case Syscall::kRename:
    case Syscall::kLink:
      return notWritten;
    case Syscall::kTmpfile:  // the named temporary file instead
    case Syscall::kReserve:  // the writes find the space themselves
    case Syscall::kThread:   // the writes on the caller's thread
    case Syscall::kSigmask:  // the same steps, without holding signals off
    case Syscall::kCount:
      return done;
  }
  return done;
}

TEST(SyscallFaults, EveryCallHasItsOneOutcome) {
  const BmpLayout layout{false, 40, Bytes(10, 1), Bytes(5, 2)};
  const Image image = PatternImage(kWidth, kHeight, 5);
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
          RefuseTmpfile(way.refuseTmpfile);
          FailSyscall(kind, n, kind == Syscall::kThread ? EAGAIN : EIO);
          const CallResult r = CaptureCall(EmbossWithSettings, in.c_str(), out.c_str());
          const bool reached = SyscallFailed();
          const FailedCall failed = LastFailedCall();
          FailSyscall(kind, 0, 0);
          RefuseTmpfile(0);

          const Promise promise =
              reached ? PromisedOutcome(failed) : Promise{true, kLoaded, false};
          std::vector<std::string> namesAfter = names;
          if (promise.done) {
            EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
            EXPECT_EQ(r.out, promise.lines);
            EXPECT_EQ(ReadFile(dir.File(target.output)), expected) << "999 with a wrong output";
            if (!target.exists) namesAfter.push_back(target.output);
            std::sort(namesAfter.begin(), namesAfter.end());
          } else {
            EXPECT_EQ(r.status, KESTROVIN_FAILED);
            if (promise.writeError) {
              EXPECT_EQ(r.out.substr(0, promise.lines.size()), promise.lines);
              const std::string rest = r.out.substr(std::min(r.out.size(), promise.lines.size()));
              EXPECT_EQ(rest.rfind("Error: Cannot write ", 0), 0u) << r.out;
              EXPECT_EQ(CountErrorLines(r.out), 1u) << r.out;
              EXPECT_EQ(rest.find('\n'), rest.size() - 1) << r.out;
            } else {
              EXPECT_EQ(r.out, promise.lines);
            }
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
        // Every kind is reached where the call makes it: a sync, and the
        // signals held off, where a file is replaced; a thread where the
        // writes get one; a link for an unnamed file, a rename for a
        // replacement or a named file.
        const bool replacing = target.exists;
        const bool threaded = way.settings.writer == WriterChoice::kThread;
        const bool unnamed = way.refuseTmpfile == 0;
        const bool made = (kind != Syscall::kSync || replacing) &&
                          (kind != Syscall::kThread || threaded) &&
                          (kind != Syscall::kLink || unnamed) &&
                          (kind != Syscall::kSigmask || (unnamed && replacing)) &&
                          (kind != Syscall::kRename || replacing || !unnamed);
        if (made) {
          EXPECT_GT(n, 1) << "never reached";
        } else {
          EXPECT_EQ(n, 1) << "made where it has no use";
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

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
#include "fifo_feeder.h"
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

// What the library promises when `failed`, of `kind`, is the one call that
// failed.
Promise PromisedOutcome(Syscall kind, const FailedCall& failed) {
  const Promise done{true, kLoaded, false};
  const Promise notWritten{false, std::string(kLoaded) + "Error: Cannot write output file\n",
                           false};
  const bool createsOutput = failed.openFlags >= 0 &&
                             ((failed.openFlags & O_CREAT) != 0 ||
                              (failed.openFlags & O_TMPFILE) == O_TMPFILE);
  switch (kind) {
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
          sigset_t mask;
          pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          RefuseTmpfile(way.refuseTmpfile);
          FailSyscall(kind, n, kind == Syscall::kThread ? EAGAIN : EIO);
          const CallResult r = CaptureCall(EmbossWithSettings, in.c_str(), out.c_str());
          const bool reached = SyscallFailed();
          const FailedCall failed = FailedCallOf(kind);
          FailSyscall(kind, 0, 0);
          RefuseTmpfile(0);
          // A restore that failed left signals held on this thread.
          pthread_sigmask(SIG_SETMASK, &mask, nullptr);

          const Promise promise =
              reached ? PromisedOutcome(kind, failed) : Promise{true, kLoaded, false};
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
        // No space is reserved for an output this small (below 64 KiB);
        // ReservationIsMadeFromItsSize covers a failed one.
        const bool made = kind != Syscall::kReserve && (kind != Syscall::kSync || replacing) &&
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

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Where O_TMPFILE is refused, as an older kernel or a file system without
// unnamed files refuses it, the named temporary file does all the same:
// the same bytes, a replaced file's mode kept, a link followed, the input
// replaced. The counts show which way each call went.
TEST(SyscallFaults, WithoutUnnamedFilesTheNamedFileDoesTheSame) {
  const Image image = PatternImage(7, 5, 2);
  const Bytes input = EncodeBmp(image);
  const Bytes expected = ExpectedOutput(image);
  const struct {
    const char* name;
    const char* output;  // "in.bmp" is the input itself
    bool exists;
    bool link;  // the output is a link to "target.bmp"
  } targets[] = {
      {"new output", "out.bmp", false, false},
      {"replaced output, mode 0640", "out.bmp", true, false},
      {"through a link", "link.bmp", true, true},
      {"output is the input", "in.bmp", true, false},
  };
  for (const int refusal : {0, EOPNOTSUPP, EISDIR, EINVAL})
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(target.name) + ", O_TMPFILE refused with " +
                   std::to_string(refusal));
      TempDir dir;
      WriteFile(dir.File("in.bmp"), input);
      const bool self = std::string(target.output) == "in.bmp";
      const std::string written = target.link ? "target.bmp" : target.output;
      if (target.exists && !self) {
        WriteFile(dir.File(written), Bytes(9, 1));
        ASSERT_EQ(chmod(dir.File(written).c_str(), 0640), 0);
      }
      if (target.link) {
        ASSERT_EQ(symlink("target.bmp", dir.File(target.output).c_str()), 0);
      }
      const mode_t mask = umask(022);
      umask(mask);
      const mode_t mode = target.exists && !self ? 0640 : self ? ModeOf(dir.File("in.bmp"))
                                                               : 0666 & ~mask;
      std::vector<std::string> names = dir.Names();
      if (!target.exists) names.push_back(target.output);
      std::sort(names.begin(), names.end());

      RefuseTmpfile(refusal);
      FailSyscall(Syscall::kRead, 0, 0);  // counts from here
      const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File(target.output));
      const long links = SyscallCount(Syscall::kLink), renames = SyscallCount(Syscall::kRename);
      RefuseTmpfile(0);
      EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
      EXPECT_EQ(ReadFile(dir.File(written)), expected);
      EXPECT_EQ(ModeOf(dir.File(written)), mode);
      EXPECT_EQ(dir.Names(), names) << "a temporary file was left, or one was lost";
      if (target.link) {
        struct stat info;
        ASSERT_EQ(lstat(dir.File(target.output).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
      }
      // Unnamed: linked to its name, or beside the output and renamed over
      // it. Named: renamed into place.
      EXPECT_EQ(links, refusal == 0 ? 1 : 0);
      EXPECT_EQ(renames, refusal == 0 && !target.exists ? 0 : 1);
    }
}

bool SameMask(const sigset_t& a, const sigset_t& b) {
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&a, signal) != sigismember(&b, signal)) return false;
  return true;
}

// A replacement is named beside the output and then renamed over it: the
// signals that would end the process are held off across both steps, on
// the calling thread only, and the mask is as it was once the call returns,
// whether the steps succeed or fail. A new output, named in one step, needs
// no such care; if its name appears meanwhile (linkat finds it taken), it is
// replaced like any other file.
TEST(SyscallFaults, SignalsAreHeldOffAcrossLinkAndRename) {
  const Image image = PatternImage(7, 5, 2);
  const Bytes input = EncodeBmp(image);
  const Bytes expected = ExpectedOutput(image);
  const Bytes previous(9, 1);
  const struct {
    const char* name;
    bool exists;
    Syscall fail;  // failed once, with `error`
    int error;
    bool syncFails;  // and the first sync fails
    int status;
    long links, heldLinks, renames, heldRenames;
  } cases[] = {
      {"replaced", true, Syscall::kCount, 0, false, KESTROVIN_OK, 1, 1, 1, 1},
      {"replaced, rename fails", true, Syscall::kRename, EIO, false, KESTROVIN_FAILED, 1, 1, 1, 1},
      {"replaced, link fails", true, Syscall::kLink, EIO, false, KESTROVIN_FAILED, 1, 1, 0, 0},
      {"new", false, Syscall::kCount, 0, false, KESTROVIN_OK, 1, 0, 0, 0},
      {"new, its name taken meanwhile", false, Syscall::kLink, EEXIST, false, KESTROVIN_OK, 2, 1,
       1, 1},
      // Replacing what appeared, its data goes to disk first.
      {"new, its name taken meanwhile, sync fails", false, Syscall::kLink, EEXIST, true,
       KESTROVIN_FAILED, 1, 0, 0, 0},
  };
  // The test may have been started with these blocked already.
  sigset_t watched, inherited;
  sigemptyset(&watched);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&watched, signal);
  pthread_sigmask(SIG_UNBLOCK, &watched, &inherited);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("in.bmp"), input);
    if (c.exists) WriteFile(dir.File("out.bmp"), previous);
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    struct sigaction handlerBefore, handlerAfter;
    sigaction(SIGINT, nullptr, &handlerBefore);
    FailSyscall(c.fail, c.fail == Syscall::kCount ? 0 : 1, c.error);
    if (c.syncFails) AlsoFailSyscall(Syscall::kSync, 1, EIO);
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    const long links = SyscallCount(Syscall::kLink), renames = SyscallCount(Syscall::kRename);
    const long heldLinks = CallsWithSignalsHeld(Syscall::kLink);
    const long heldRenames = CallsWithSignalsHeld(Syscall::kRename);
    FailSyscall(c.fail, 0, 0);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    sigaction(SIGINT, nullptr, &handlerAfter);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(ReadFile(dir.File("out.bmp")),
              c.status == KESTROVIN_OK ? expected : c.exists ? previous : Bytes());
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(heldLinks, c.heldLinks);
    EXPECT_EQ(renames, c.renames);
    EXPECT_EQ(heldRenames, c.heldRenames);
    EXPECT_TRUE(SameMask(before, after)) << "the thread's signal mask was left changed";
    EXPECT_EQ(handlerAfter.sa_handler, handlerBefore.sa_handler) << "a handler was installed";
    const std::vector<std::string> names =
        c.exists || c.status == KESTROVIN_OK ? std::vector<std::string>{"in.bmp", "out.bmp"}
                                             : std::vector<std::string>{"in.bmp"};
    EXPECT_EQ(dir.Names(), names) << "a temporary file was left";
  }
  pthread_sigmask(SIG_SETMASK, &inherited, nullptr);
}

// The output is written while the rows are still read, on the caller's
// thread or on the writer's, in small chunks, so the first chunk (the
// headers and the first rows) goes out before the bad row is reached. When a write fails first and then a read does,
// the read's message is the only line, from a file and from a pipe, and the
// output is left as it was.
TEST(SyscallFaults, ReadErrorIsTheOnlyLineAfterAWriteError) {
  const BmpLayout layout{false, 40, Bytes(10, 1), Bytes(5, 2)};
  const Image image = PatternImage(kWidth, kHeight, 4);
  const Bytes input = EncodeBmp(image, layout);
  // Stored row 30 and a bit more are all a pipe brings; a file has a bad
  // block in stored row 30.
  constexpr long long kCut = kPixels + 30 * kStride + 100;
  const Bytes cut(input.begin(), input.begin() + kCut);
  const Bytes previous(40, 0xEE);
  const EmbossSettings caller{kestrovin::EmbossPath::kBest, 700, WriterChoice::kCaller};
  const EmbossSettings writer{kestrovin::EmbossPath::kBest, 700, WriterChoice::kThread};
  const struct {
    const char* name;
    EmbossSettings settings;
    bool piped;
    const char* output;  // relative to the directory, or a device
    long failedWrite;    // the write that fails, or 0 for a device that is full
    bool writerFails;    // that write is the writer thread's
  } cases[] = {
      {"caller's thread, file", caller, false, "out.bmp", 1, false},
      {"caller's thread, pipe", caller, true, "out.bmp", 1, false},
      {"caller's thread, pipe into /dev/full", caller, true, "/dev/full", 0, false},
      {"writer thread, file", writer, false, "out.bmp", 2, true},
      {"writer thread, pipe", writer, true, "out.bmp", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool device = c.output[0] == '/';
    if (device && access(c.output, W_OK) != 0) {
      ADD_FAILURE() << c.output << " can't be written here";
      continue;
    }
    TempDir dir;
    FifoFeeder feeder{};
    if (c.piped) {
      feeder = FeedFifo(dir.File("in.bmp"), cut);
      ASSERT_GT(feeder.writer, 0);
    } else {
      WriteFile(dir.File("in.bmp"), input);
    }
    const std::string output = device ? c.output : dir.File(c.output);
    if (!device) WriteFile(output, previous);
    settingsInUse = c.settings;
    const std::wstring in = Widen(dir.File("in.bmp")), out = Widen(output);
    FailSyscall(Syscall::kWrite, c.failedWrite, ENOSPC);
    if (!c.piped) FailReadReaching(uint64_t(kPixels + 30 * kStride), EIO);
    const CallResult r = CaptureCall(EmbossWithSettings, in.c_str(), out.c_str());
    const FailedCall write = FailedCallOf(Syscall::kWrite), read = FailedCallOf(Syscall::kRead);
    FailSyscall(Syscall::kWrite, 0, 0);
    FinishFeeding(feeder);

    // The read that failed, or the row the pipe ran dry in, is the row named.
    long long stored = 30;
    if (!c.piped) {
      ASSERT_TRUE(read.reached) << "the bad block was never read";
      stored = (read.offset - kPixels) / kStride;
    }
    EXPECT_EQ(r.status, KESTROVIN_FAILED);
    EXPECT_EQ(r.out, std::string(kSizeLine) + "Error: Cannot read pixel data at row " +
                         std::to_string(kHeight - 1 - stored) + "\n");
    if (c.failedWrite > 0) {
      ASSERT_TRUE(write.reached) << "the write never failed";
      EXPECT_EQ(!pthread_equal(write.thread, pthread_self()), c.writerFails)
          << "the write failed on the other thread";
    }
    if (!device) {
      EXPECT_EQ(ReadFile(output), previous);
      std::vector<std::string> names = dir.Names();
      names.erase(std::remove(names.begin(), names.end(), "in.bmp"), names.end());
      EXPECT_EQ(names, std::vector<std::string>{"out.bmp"}) << "a temporary file was left";
    }
  }
}

// The output's space is reserved from 64 KiB on, where it saves the writes
// the block allocation; a reservation that fails changes nothing, in an
// unnamed file or a named one.
TEST(SyscallFaults, ReservationIsMadeFromItsSize) {
  const struct {
    int width, height;
    bool reserveFails;
    int refuseTmpfile;
    long reservations;
  } cases[] = {
      {60, 40, false, 0, 0},    // 7 KiB
      {150, 144, false, 0, 0},  // just below 64 KiB
      {150, 146, false, 0, 1},  // just above
      {300, 300, false, 0, 1},
      {300, 300, true, 0, 1},
      {300, 300, true, EOPNOTSUPP, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 (c.reserveFails ? ", the reservation fails" : "") +
                 (c.refuseTmpfile != 0 ? ", no unnamed files" : ""));
    const Image image = PatternImage(c.width, c.height, 3);
    TempDir dir;
    WriteFile(dir.File("in.bmp"), EncodeBmp(image));
    RefuseTmpfile(c.refuseTmpfile);
    FailSyscall(Syscall::kReserve, c.reserveFails ? 1 : 0, ENOSPC);
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    const long reservations = SyscallCount(Syscall::kReserve);
    FailSyscall(Syscall::kReserve, 0, 0);
    RefuseTmpfile(0);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}))
        << "a temporary file was left";
    EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), ExpectedOutput(image));
    EXPECT_EQ(reservations, c.reservations);
  }
}

// A small image's call, counted by kind of system call: one read for both
// headers, the rows in as few reads of 128 KiB as they fill, no read to
// find the end of a file whose size says nothing follows, and one write for
// the whole output. The counts are the library's own (stdout's writes
// aren't among them).
TEST(SyscallFaults, ASmallImageTakesFewCalls) {
  const struct {
    int size;
    long reads, writes, reservations;
  } cases[] = {
      {64, 2, 1, 0},
      {256, 3, 1, 1},   // 192 KiB of pixels: two reads
      {512, 7, 1, 1},   // 768 KiB: six
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "x" + std::to_string(c.size));
    const Image image = PatternImage(c.size, c.size, 6);
    TempDir dir;
    WriteFile(dir.File("in.bmp"), EncodeBmp(image));
    FailSyscall(Syscall::kRead, 0, 0);  // counts from here
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    const long counts[] = {SyscallCount(Syscall::kRead),    SyscallCount(Syscall::kWrite),
                           SyscallCount(Syscall::kOpen),    SyscallCount(Syscall::kTmpfile),
                           SyscallCount(Syscall::kReserve), SyscallCount(Syscall::kLink),
                           SyscallCount(Syscall::kRename)};
    EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), ExpectedOutput(image));
    const long expected[] = {c.reads, c.writes, 1, 1, c.reservations, 1, 0};
    for (size_t k = 0; k < sizeof counts / sizeof counts[0]; ++k)
      EXPECT_EQ(counts[k], expected[k]) << "call kind " << k << " (read, write, open, O_TMPFILE "
                                        << "open, reserve, linkat, rename)";
  }
}

struct Change {
  std::string path;
  off_t size;  // a new length for `path`
  std::string folder, link;  // made at `path` (after removing what is there)
};

void MakeChange(void* context) {
  const Change& change = *static_cast<const Change*>(context);
  if (change.size >= 0 && truncate(change.path.c_str(), change.size) != 0) abort();
  if (!change.folder.empty() || !change.link.empty()) unlink(change.path.c_str());
  if (!change.folder.empty() && mkdir(change.path.c_str(), 0755) != 0) abort();
  if (!change.link.empty() && symlink(change.link.c_str(), change.path.c_str()) != 0) abort();
}

// The input's size is taken once, before its rows are read. A file that
// grows after that is embossed as it was then, or, where bytes followed its
// pixels, with those bytes as far as the file goes when they are read; one
// that shrinks fails at the first row it no longer holds, and the output
// is never made.
TEST(SyscallFaults, AnInputThatChangesSizeDuringTheCall) {
  const Image image = PatternImage(kWidth, kHeight, 7);
  const struct {
    const char* name;
    Bytes trailer;
    long long newSize;  // before the first read of the rows
    bool done;
    size_t grown;        // bytes the output holds after the input's own
    int row;             // the row named, when it fails
  } cases[] = {
      {"grows, nothing after the pixels", Bytes(), kPixelEnd - 10 + 300, true, 0, 0},
      {"grows, bytes after the pixels", Bytes(5, 2), kPixelEnd - 10 + 5 + 300, true, 300, 0},
      {"shrinks into the rows", Bytes(), 54 + 10 * kStride + 100, false, 0, kHeight - 1 - 10},
      {"shrinks into its last row's pixels", Bytes(), kPixelEnd - 10 - 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BmpLayout layout{false, 40, Bytes(), c.trailer};
    TempDir dir;
    WriteFile(dir.File("in.bmp"), EncodeBmp(image, layout));
    Change change{dir.File("in.bmp"), off_t(c.newSize), "", ""};
    FailSyscall(Syscall::kRead, 0, 0);
    BeforeSyscall(Syscall::kRead, 2, MakeChange, &change);  // the first after the headers
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    BeforeSyscall(Syscall::kRead, 0, nullptr, nullptr);
    if (c.done) {
      EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
      EXPECT_EQ(r.out, kLoaded);
      Bytes expected = ExpectedOutput(image, layout);
      expected.resize(expected.size() + c.grown, 0);  // truncate() grows a file with zeros
      EXPECT_EQ(ReadFile(dir.File("out.bmp")), expected);
    } else {
      EXPECT_EQ(r.status, KESTROVIN_FAILED);
      EXPECT_EQ(r.out, std::string(kSizeLine) + "Error: Cannot read pixel data at row " +
                           std::to_string(c.row) + "\n");
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"});
    }
  }
}

// The output's name is looked at once, before the file is made, and is
// given to it at the end. What appears there meanwhile is met then: a
// folder refuses the file and is left as it is; a link is replaced, and
// the file it points to is never written through it.
TEST(SyscallFaults, AnOutputThatChangesBetweenTheCheckAndTheLink) {
  const Image image = PatternImage(kWidth, kHeight, 8);
  const Bytes input = EncodeBmp(image);
  const Bytes other(21, 0x5A);
  const struct {
    const char* name;
    bool exists;   // out.bmp is a file before the call
    bool folder;   // else a link to other.bmp
    bool done;
  } cases[] = {
      {"new output, a folder appears", false, true, false},
      {"new output, a link appears", false, false, true},
      {"replaced output, becomes a folder", true, true, false},
      {"replaced output, becomes a link", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("in.bmp"), input);
    WriteFile(dir.File("other.bmp"), other);
    if (c.exists) WriteFile(dir.File("out.bmp"), Bytes(9, 1));
    Change change{dir.File("out.bmp"), -1, c.folder ? "folder" : "", c.folder ? "" : "other.bmp"};
    FailSyscall(Syscall::kLink, 0, 0);
    BeforeSyscall(Syscall::kLink, 1, MakeChange, &change);
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
    const bool changed = BeforeSyscallPending() == false;
    BeforeSyscall(Syscall::kLink, 0, nullptr, nullptr);
    ASSERT_TRUE(changed) << "the call made no link";
    EXPECT_EQ(ReadFile(dir.File("other.bmp")), other) << "written through a link";
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "other.bmp", "out.bmp"}))
        << "a temporary file was left";
    struct stat info;
    ASSERT_EQ(lstat(dir.File("out.bmp").c_str(), &info), 0);
    if (c.done) {
      EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
      EXPECT_EQ(r.out, kLoaded);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(ReadFile(dir.File("out.bmp")), ExpectedOutput(image));
    } else {
      EXPECT_EQ(r.status, KESTROVIN_FAILED);
      EXPECT_EQ(r.out, std::string(kLoaded) + "Error: Cannot write output file\n");
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << "the folder was replaced";
    }
  }
}

}  // namespace
}  // namespace kestrovin_test

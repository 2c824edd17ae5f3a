// Writing the output: a replaced file keeps its mode, links are followed,
// and a failed write leaves whatever was at the output path as it was.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrovin.h"
#include "fifo_feeder.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(Output, ReplacedFileKeepsItsMode) {
  for (mode_t mode : {0600, 0640, 0604, 0755}) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(3, 2)));
    WriteFile(dir.File("out.bmp"), Bytes(10, 1));
    ASSERT_EQ(chmod(dir.File("out.bmp").c_str(), mode), 0);
    EXPECT_EQ(CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp")).status, KESTROVIN_OK);
    EXPECT_EQ(ModeOf(dir.File("out.bmp")), mode);
  }
}

TEST(Output, NewFileGetsModeLessUmask) {
  for (mode_t mask : {022, 077, 002}) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(3, 2)));
    const mode_t saved = umask(mask);
    const int status = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp")).status;
    umask(saved);
    EXPECT_EQ(status, KESTROVIN_OK);
    EXPECT_EQ(ModeOf(dir.File("out.bmp")), 0666 & ~mask);
  }
}

TEST(Output, SymbolicLinkIsFollowed) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  const Bytes input = EncodeBmp(PatternImage(3, 2));
  WriteFile(dir.File("in.bmp"), input);
  WriteFile(dir.File("sub/target.bmp"), Bytes(3, 0));
  // A relative link resolves from the link's own directory; a link to a link
  // and a dangling link are followed to the end.
  ASSERT_EQ(symlink("sub/target.bmp", dir.File("link.bmp").c_str()), 0);
  ASSERT_EQ(symlink("link.bmp", dir.File("link2.bmp").c_str()), 0);
  ASSERT_EQ(symlink("new.bmp", dir.File("sub/dangling.bmp").c_str()), 0);

  ASSERT_EQ(CallKestrovin(dir.File("in.bmp"), dir.File("link2.bmp")).status, KESTROVIN_OK);
  ASSERT_EQ(CallKestrovin(dir.File("in.bmp"), dir.File("sub/dangling.bmp")).status, KESTROVIN_OK);

  struct stat info;
  ASSERT_EQ(lstat(dir.File("link2.bmp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(lstat(dir.File("sub/dangling.bmp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  const Bytes expected = ReadFile(dir.File("sub/new.bmp"));
  EXPECT_EQ(expected.size(), input.size());
  EXPECT_EQ(ReadFile(dir.File("sub/target.bmp")), expected);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "link.bmp", "link2.bmp", "sub"}));
}

TEST(Output, SymbolicLinkLoopCantBeOpened) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(3, 2)));
  ASSERT_EQ(symlink("b", dir.File("a").c_str()), 0);
  ASSERT_EQ(symlink("a", dir.File("b").c_str()), 0);
  const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("a"));
  EXPECT_EQ(r.status, KESTROVIN_FAILED);
  EXPECT_EQ(r.out.find("Error"), std::string::npos);
}

// Runs `body` in a forked child with its standard output going into a pipe,
// and returns the child's exit status and what it printed.
CallResult RunInChild(const std::function<int()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {-1, ""};
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    const int code = body();
    fflush(stdout);
    _exit(code);
  }
  close(pipeFds[1]);
  std::string printed;
  char buffer[512];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) printed.append(buffer, size_t(got));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

int CallStatus(const std::string& input, const std::string& output) {
  const std::wstring in = Widen(input), out = Widen(output);
  return Kestrovin(in.c_str(), out.c_str()) == KESTROVIN_OK ? 0 : 1;
}

// Runs the call in a child whose files may not grow past `limit` bytes, as on
// a full disk, and returns its exit status and what it printed.
CallResult CallWithFileSizeLimit(const std::string& input, const std::string& output,
                                 rlim_t limit) {
  return RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    return CallStatus(input, output);
  });
}

std::string LoadedLines(int width, int height) {
  return "Input image: " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels\nInput image loaded successfully\nApplying emboss filter...\n";
}

// What a failed write must print: the loading lines, then exactly one error
// that begins with `error`.
void ExpectWriteError(const CallResult& r, int width, int height, const std::string& error) {
  const std::string loaded = LoadedLines(width, height);
  EXPECT_EQ(r.out.substr(0, loaded.size()), loaded);
  EXPECT_EQ(r.out.substr(loaded.size()).rfind(error, 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n', r.out.find("Error: ")), r.out.size() - 1) << "more than one error";
}

TEST(Output, FullDiskLeavesTheInputItselfIntact) {
  const struct {
    const char* name;
    int width, height;
    rlim_t limit;
    const char* output;  // "in.bmp" for the input itself, else an existing file
    const char* error;
  } cases[] = {
      // Larger than the stream's buffer: a row write fails.
      {"large image", 200, 100, 1000, "in.bmp", "Error: Cannot write pixel data at row "},
      // Smaller than the buffer: the final flush fails.
      {"small image", 9, 9, 100, "in.bmp", "Error: Cannot write output file\n"},
      {"large image, other output", 200, 100, 1000, "out.bmp",
       "Error: Cannot write pixel data at row "},
      {"small image, other output", 9, 9, 100, "out.bmp", "Error: Cannot write output file\n"},
      // Not even the headers fit.
      {"no room at all", 9, 9, 0, "out.bmp", "Error: Cannot write output file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes original = EncodeBmp(PatternImage(c.width, c.height));
    const Bytes previous(40, 0x5A);
    WriteFile(dir.File("in.bmp"), original);
    const bool other = std::string(c.output) != "in.bmp";
    if (other) WriteFile(dir.File(c.output), previous);
    const CallResult r = CallWithFileSizeLimit(dir.File("in.bmp"), dir.File(c.output), c.limit);
    EXPECT_EQ(r.status, 1);
    ExpectWriteError(r, c.width, c.height, c.error);
    EXPECT_EQ(ReadFile(dir.File("in.bmp")), original);
    if (other) {
      EXPECT_EQ(ReadFile(dir.File(c.output)), previous);
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}))
          << "a temporary file was left";
    } else {
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"}) << "a temporary file was left";
    }
  }
}

// A real full file system: a 64 KiB tmpfs mounted in a private mount
// namespace of a child, where the process may mount one (root, or a user
// namespace); skipped elsewhere.
TEST(Output, FullTmpfsLeavesEverythingAsItWas) {
  constexpr int kSkip = 77;
  const struct {
    const char* name;
    int width, height;  // 120 x 100 is 36 054 bytes: one copy fits, two don't
    const char* output;
    const char* error;
  } cases[] = {
      {"the input replaced", 120, 100, "in.bmp", "Error: Cannot write pixel data at row "},
      {"another file replaced", 120, 100, "out.bmp", "Error: Cannot write pixel data at row "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string small = dir.File("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    const Bytes original = EncodeBmp(PatternImage(c.width, c.height));
    const Bytes previous = EncodeBmp(PatternImage(c.width, 70, 2));  // fills most of the rest
    const bool other = std::string(c.output) != "in.bmp";
    // The child checks what only its own mount namespace can see; each code
    // names the check that failed.
    const CallResult r = RunInChild([&] {
      if (unshare(CLONE_NEWNS) != 0) return kSkip;
      // The type is ignored here; a string keeps memory checkers content.
      if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
      if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) return kSkip;
      const std::string in = small + "/in.bmp", out = small + "/" + c.output;
      WriteFile(in, original);
      if (other) WriteFile(out, previous);
      if (ReadFile(in) != original || (other && ReadFile(out) != previous)) return kSkip;
      if (CallStatus(in, out) != 1) return 10;
      fflush(stdout);
      if (ReadFile(in) != original) return 11;
      if (other && ReadFile(out) != previous) return 12;
      const std::vector<std::string> expected =
          other ? std::vector<std::string>{"in.bmp", "out.bmp"}
                : std::vector<std::string>{"in.bmp"};
      return DirectoryNames(small) == expected ? 0 : 13;
    });
    if (r.status == kSkip) GTEST_SKIP() << "this process may not mount a tmpfs";
    EXPECT_EQ(r.status, 0) << "10: status not 1, 11: input changed, 12: output changed, "
                              "13: a temporary file was left";
    ExpectWriteError(r, c.width, c.height, c.error);
  }
}

// Without /proc an unnamed file could never be named, so the call doesn't
// make one: it writes a named temporary file as on a system without unnamed
// files, with the same result. /proc is hidden under an empty tmpfs in a
// private mount namespace of a child, where the process may mount one.
TEST(Output, WithoutProcTheNamedFileIsUsed) {
  constexpr int kSkip = 77;
  TempDir dir;
  const Image image = PatternImage(6, 5, 3);
  const Bytes input = EncodeBmp(image);
  WriteFile(dir.File("in.bmp"), input);
  WriteFile(dir.File("old.bmp"), Bytes(20, 0x11));
  const CallResult r = RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return kSkip;
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
    if (mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) return kSkip;
    if (access("/proc/self/fd", F_OK) == 0) return kSkip;
    if (CallStatus(dir.File("in.bmp"), dir.File("new.bmp")) != 0) return 10;
    if (CallStatus(dir.File("in.bmp"), dir.File("old.bmp")) != 0) return 11;
    return 0;
  });
  if (r.status == kSkip) GTEST_SKIP() << "this process may not hide /proc";
  EXPECT_EQ(r.status, 0) << "10: a new output failed, 11: a replacement failed";
  EXPECT_EQ(ReadFile(dir.File("new.bmp")), ExpectedOutput(image));
  EXPECT_EQ(ReadFile(dir.File("old.bmp")), ExpectedOutput(image));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "new.bmp", "old.bmp"}))
      << "a temporary file was left";
}

// A directory the caller may not write: the temporary file can't be made
// beside the output, so the output can't be opened (no line) and stays as it
// was, even where the file itself is writable. Root ignores permission bits,
// so the call runs in a child as an unprivileged user.
TEST(Output, ReadOnlyDirectoryLeavesTheOutputAsItWas) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir.File("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const Bytes original = EncodeBmp(PatternImage(6, 4));
  const Bytes previous(20, 0x33);
  WriteFile(dir.File("in.bmp"), original);
  WriteFile(locked + "/out.bmp", previous);
  WriteFile(locked + "/self.bmp", original);
  for (const char* name : {"in.bmp", "locked/out.bmp", "locked/self.bmp"})
    ASSERT_EQ(chmod(dir.File(name).c_str(), 0666), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  const struct {
    const char* name;
    std::string input, output;
  } cases[] = {
      {"another file", dir.File("in.bmp"), locked + "/out.bmp"},
      {"the input itself", locked + "/self.bmp", locked + "/self.bmp"},
      {"a new file", dir.File("in.bmp"), locked + "/new.bmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResult r = RunInChild([&] {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 20;
      return CallStatus(c.input, c.output);
    });
    EXPECT_EQ(r.status, 1) << "20: could not become an unprivileged user";
    EXPECT_EQ(r.out, LoadedLines(6, 4));
  }
  EXPECT_EQ(ReadFile(locked + "/out.bmp"), previous);
  EXPECT_EQ(ReadFile(locked + "/self.bmp"), original);
  EXPECT_EQ(ReadFile(dir.File("in.bmp")), original);
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(DirectoryNames(locked), (std::vector<std::string>{"out.bmp", "self.bmp"}))
      << "a temporary file was left";
}

// The output is written while the rows are still being read, yet a row that
// can't be read is the only line, whatever happened to the output first: an
// output that couldn't be made, or a disk that filled up, says nothing, and
// the output path is left as it was.
TEST(Output, ReadErrorIsTheOnlyLineWhateverBefellTheOutput) {
  // 1500 x 400 is 1.8 MB of rows, more than one chunk of the output, so the
  // first chunk goes out (and fails, on the full disk) before the pipe runs
  // dry after 300 rows and a bit.
  const int width = 1500, height = 400;
  const Bytes file = EncodeBmp(PatternImage(width, height, 3));
  const Bytes cut(file.begin(), file.begin() + 54 + 300 * 4500 + 100);
  const std::string line = "Input image: 1500x400 pixels\n"
                           "Error: Cannot read pixel data at row " +
                           std::to_string(height - 1 - 300) + "\n";
  const Bytes previous(40, 0xEE);
  const struct {
    const char* name;
    bool piped;          // else a regular file cut as short
    const char* output;  // relative to the directory
    bool exists;
    rlim_t limit;
  } cases[] = {
      {"short file, output can't be made", false, "missing/out.bmp", false, RLIM_INFINITY},
      {"pipe, output can't be made", true, "missing/out.bmp", false, RLIM_INFINITY},
      {"pipe, output on a full disk", true, "out.bmp", true, 100000},
      {"pipe, output replaced", true, "out.bmp", true, RLIM_INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const FifoFeeder feeder = PutInput(dir.File("in.bmp"), cut, c.piped);
    ASSERT_GE(feeder.writer, 0);
    if (c.exists) WriteFile(dir.File(c.output), previous);
    const CallResult r = CallWithFileSizeLimit(dir.File("in.bmp"), dir.File(c.output), c.limit);
    FinishFeeding(feeder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(FileExists(dir.File(c.output)), c.exists);
    if (c.exists) {
      EXPECT_EQ(ReadFile(dir.File(c.output)), previous);
    }
    const std::vector<std::string> expected =
        c.exists ? std::vector<std::string>{"out.bmp"} : std::vector<std::string>{};
    std::vector<std::string> names = dir.Names();
    names.erase(std::remove(names.begin(), names.end(), "in.bmp"), names.end());
    EXPECT_EQ(names, expected) << "a temporary file was left";
  }
}

// A new output whose name appears while the image is written (another
// program made it) is replaced like any existing file once the image is
// complete: the new bytes under the name, nothing left beside it. The input
// comes through a pipe, so the name can be made while the call is known to
// be reading rows, its output already open.
TEST(Output, NameThatAppearsMeanwhileIsReplaced) {
  TempDir dir;
  const Image image = PatternImage(300, 300, 8);  // 270 KB: more than a pipe holds
  const Bytes file = EncodeBmp(image);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t feeder = fork();
  if (feeder == 0) {
    alarm(20);
    close(ends[0]);
    // Once this much has gone into the pipe, the call has read the headers,
    // opened its output and is reading rows.
    const size_t first = 200000;
    bool ok = write(ends[1], file.data(), first) == ssize_t(first);
    WriteFile(dir.File("out.bmp"), Bytes(50, 0x3C));
    ok = ok && write(ends[1], file.data() + first, file.size() - first) ==
                   ssize_t(file.size() - first);
    _exit(ok ? 0 : 1);
  }
  close(ends[1]);
  const CallResult r =
      CallKestrovin("/dev/fd/" + std::to_string(ends[0]), dir.File("out.bmp"));
  close(ends[0]);
  int status = 0;
  waitpid(feeder, &status, 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "the feeder failed";
  EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
  EXPECT_EQ(ReadFile(dir.File("out.bmp")), ExpectedOutput(image));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bmp"}) << "a temporary file was left";
}

// A FIFO is written in place: a reader at its other end gets the same bytes
// a regular file would, and the FIFO stays a FIFO.
TEST(Output, FifoIsWrittenInPlace) {
  TempDir dir;
  const Image image = PatternImage(11, 6, 4);
  WriteFile(dir.File("in.bmp"), EncodeBmp(image));
  ASSERT_EQ(CallKestrovin(dir.File("in.bmp"), dir.File("regular.bmp")).status, KESTROVIN_OK);
  ASSERT_EQ(mkfifo(dir.File("pipe.bmp").c_str(), 0644), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    alarm(20);  // never outlive a call that doesn't come
    WriteFile(dir.File("received"), ReadFile(dir.File("pipe.bmp")));
    _exit(0);
  }
  const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("pipe.bmp"));
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
  EXPECT_EQ(ReadFile(dir.File("received")), ReadFile(dir.File("regular.bmp")));
  struct stat info;
  ASSERT_EQ(lstat(dir.File("pipe.bmp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{"in.bmp", "pipe.bmp", "received", "regular.bmp"}));
}

// A name that only the kernel can follow, /dev/fd/N onto a pipe's write
// end, reaches the pipe: this is how a program writes the image to its
// standard output.
TEST(Output, PipeNamedThroughDevFdIsWrittenInPlace) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(9, 4, 2)));
  ASSERT_EQ(CallKestrovin(dir.File("in.bmp"), dir.File("regular.bmp")).status, KESTROVIN_OK);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    alarm(20);
    close(ends[1]);
    Bytes received;
    uint8_t block[4096];
    for (ssize_t got; (got = read(ends[0], block, sizeof block)) > 0;)
      received.insert(received.end(), block, block + got);
    WriteFile(dir.File("received"), received);
    _exit(0);
  }
  close(ends[0]);
  const CallResult r =
      CallKestrovin(dir.File("in.bmp"), "/dev/fd/" + std::to_string(ends[1]));
  close(ends[1]);
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
  EXPECT_EQ(ReadFile(dir.File("received")), ReadFile(dir.File("regular.bmp")));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "received", "regular.bmp"}));
}

// A device is written in place too. The node is a private one made here (the
// null device's numbers), never the system's own /dev/null.
TEST(Output, DeviceNodeIsWrittenInPlace) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(5, 5)));
  const std::string node = dir.File("device");
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "this process may not make a device node";
  struct stat before;
  ASSERT_EQ(lstat(node.c_str(), &before), 0);
  const int probe = open(node.c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "devices can't be opened on this file system";
  close(probe);
  const CallResult r = CallKestrovin(dir.File("in.bmp"), node);
  EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
  EXPECT_EQ(r.out, LoadedLines(5, 5));
  struct stat info;
  ASSERT_EQ(lstat(node.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device was replaced";
  EXPECT_EQ(info.st_rdev, makedev(1, 3));
  EXPECT_EQ(info.st_ino, before.st_ino);
  EXPECT_EQ(info.st_mode, before.st_mode);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"device", "in.bmp"}));
}

}  // namespace
}  // namespace kestrovin_test

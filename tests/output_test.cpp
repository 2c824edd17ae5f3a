// Writing the output: a replaced file keeps its mode, links are followed,
// and a failed write leaves whatever was at the output path as it was.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kestrovin.h"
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

// Runs the call in a child whose files may not grow past `limit` bytes, as on
// a full disk, and returns its exit status and what it printed.
CallResult CallWithFileSizeLimit(const std::string& input, const std::string& output,
                                 rlim_t limit) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {-1, ""};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    const std::wstring in = Widen(input), out = Widen(output);
    _exit(Kestrovin(in.c_str(), out.c_str()) == KESTROVIN_OK ? 0 : 1);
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

TEST(Output, FullDiskLeavesTheInputItselfIntact) {
  const struct {
    const char* name;
    int width, height;
    rlim_t limit;
    const char* error;
  } cases[] = {
      // Larger than the stream's buffer: a row write fails.
      {"large image", 200, 100, 1000, "Error: Cannot write pixel data at row "},
      // Smaller than the buffer: the final flush fails.
      {"small image", 9, 9, 100, "Error: Cannot write output file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes original = EncodeBmp(PatternImage(c.width, c.height));
    WriteFile(dir.File("in.bmp"), original);
    const CallResult r = CallWithFileSizeLimit(dir.File("in.bmp"), dir.File("in.bmp"), c.limit);
    EXPECT_EQ(r.status, 1);
    const std::string loaded = "Input image: " + std::to_string(c.width) + "x" +
                               std::to_string(c.height) +
                               " pixels\nInput image loaded successfully\n"
                               "Applying emboss filter...\n";
    EXPECT_EQ(r.out.substr(0, loaded.size()), loaded);
    EXPECT_EQ(r.out.substr(loaded.size()).rfind(c.error, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n', r.out.find("Error: ")), r.out.size() - 1) << "more than one error";
    EXPECT_EQ(ReadFile(dir.File("in.bmp")), original);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"}) << "a temporary file was left";
  }
}

}  // namespace
}  // namespace kestrovin_test

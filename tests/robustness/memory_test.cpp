// A call holds a window of rows, not the image: the kestrovin program's peak
// resident memory is the same for an image eight times as tall, from a file
// and through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kestrovin_test {
namespace {

// The peak resident memory, in KiB, of the program run with `arguments`,
// or -1 if it failed.
long PeakKiB(const std::vector<std::string>& arguments) {
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(KESTROVIN_CLI_PATH)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(KESTROVIN_CLI_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Writes a width x height file row by row, so that this process never holds
// the image: a child forked from it counts this process's memory as its own
// until it execs.
void WriteLargeBmp(const std::string& path, int width, int height) {
  const Image top = PatternImage(width, 1, uint32_t(height));
  Bytes header = EncodeBmp(top);
  const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
  const Bytes row(header.begin() + 54, header.end());
  header.resize(54);
  Put32(header, 2, uint32_t(54 + stride * size_t(height)));
  Put32(header, 22, uint32_t(height));
  Put32(header, 34, uint32_t(stride * size_t(height)));
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(header.data(), 1, header.size(), file);
  for (int y = 0; y < height; ++y) fwrite(row.data(), 1, row.size(), file);
  ASSERT_EQ(fclose(file), 0);
}

// A child that copies `path` into the FIFO `fifo` a block at a time.
pid_t FeedFifoFromFile(const std::string& fifo, const std::string& path) {
  if (mkfifo(fifo.c_str(), 0644) != 0) return -1;
  const pid_t writer = fork();
  if (writer == 0) {
    alarm(60);
    const int in = open(path.c_str(), O_RDONLY);
    const int out = open(fifo.c_str(), O_WRONLY);
    static char block[65536];
    for (ssize_t got; in >= 0 && out >= 0 && (got = read(in, block, sizeof block)) > 0;)
      if (write(out, block, size_t(got)) != got) break;
    _exit(0);
  }
  return writer;
}

TEST(Memory, PeakDoesNotGrowWithTheHeight) {
  constexpr int kWidth = 2048;
  TempDir dir;
  // The program at rest: a child also counts what it had before its exec
  // (much more under valgrind), so the call's memory is measured above it.
  const long resting = PeakKiB({"--version"});
  ASSERT_GT(resting, 0);
  for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "through a pipe" : "from a file");
    long peaks[2] = {};
    const int heights[2] = {512, 4096};  // 3 MiB and 24 MiB of pixels
    for (int i = 0; i < 2; ++i) {
      WriteLargeBmp(dir.File("file.bmp"), kWidth, heights[i]);
      std::string input = dir.File("file.bmp");
      pid_t writer = 0;
      if (piped) {
        input = dir.File("pipe.bmp");
        writer = FeedFifoFromFile(input, dir.File("file.bmp"));
        ASSERT_GT(writer, 0);
      }
      peaks[i] = PeakKiB({input, dir.File("out.bmp")});
      if (piped) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        unlink(input.c_str());
      }
      ASSERT_GT(peaks[i], 0) << "the program failed";
      struct stat in, out;
      ASSERT_EQ(stat(dir.File("file.bmp").c_str(), &in), 0);
      ASSERT_EQ(stat(dir.File("out.bmp").c_str(), &out), 0);
      EXPECT_EQ(out.st_size, in.st_size);
    }
    printf("  peak resident memory %s: %ld KiB at %dx%d, %ld KiB at %dx%d (%ld KiB at rest)\n",
           piped ? "through a pipe" : "from a file", peaks[0], kWidth, heights[0], peaks[1],
           kWidth, heights[1], resting);
    EXPECT_LT(peaks[1], peaks[0] + 1024) << "memory grew with the height";
    EXPECT_LT(peaks[1] - resting, 14 * 1024) << "the call took more than 14 MiB";
  }
}

}  // namespace
}  // namespace kestrovin_test

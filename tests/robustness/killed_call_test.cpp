// A call killed outright (SIGKILL, which nothing can catch) at moments spread
// over its whole length: while the input is read, while the output is
// written, while it is put in place. Whatever the moment, the output is the
// old file or the exact new one. A new output, unnamed until complete, never
// leaves a file behind; a replacement can leave one only if the kill falls
// between naming the complete file beside the output and renaming it over
// the output, and then it is the whole new file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

using Clock = std::chrono::steady_clock;

// The child's killer: a thread already running when the call starts, which
// spins (a sleep would wake tens of microseconds late) until `delay`
// microseconds after that start, then kills the whole process.
struct Killer {
  long delay;
  std::atomic<bool> running{false};
  std::atomic<long long> start{-1};  // the call's start, in Clock ticks
};

long long Now() { return Clock::now().time_since_epoch().count(); }

void* KillAfterDelay(void* argument) {
  Killer* killer = static_cast<Killer*>(argument);
  killer->running = true;
  while (killer->start.load() < 0) {
  }
  const long long deadline =
      killer->start.load() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(killer->delay))
          .count();
  while (Now() < deadline) {
  }
  kill(getpid(), SIGKILL);
  return nullptr;
}

// The child's side of a call: standard output to nowhere, then the call,
// with a killer beside it if `delay` isn't negative; the call's length in
// microseconds goes into `report`, if there is one.
[[noreturn]] void RunCallInChild(const std::string& input, const std::string& output, long delay,
                                 int report) {
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  alarm(30);  // never outlive a test that went wrong
  const std::wstring in = Widen(input), out = Widen(output);
  static Killer killer;
  killer.delay = delay;
  pthread_t thread;
  if (delay >= 0) {
    if (pthread_create(&thread, nullptr, KillAfterDelay, &killer) != 0) _exit(2);
    while (!killer.running.load()) {
    }
  }
  const long long start = Now();
  killer.start = start;
  const int status = Kestrovin(in.c_str(), out.c_str());
  const long length = long(std::chrono::duration_cast<std::chrono::microseconds>(
                               Clock::duration(Now() - start))
                               .count());
  if (report >= 0 && write(report, &length, sizeof length) != sizeof length) _exit(3);
  _exit(status == KESTROVIN_OK ? 0 : 1);
}

long CallLengthInChild(const std::string& input, const std::string& output) {
  int ends[2];
  if (pipe(ends) != 0) return 0;
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    RunCallInChild(input, output, -1, ends[1]);
  }
  close(ends[1]);
  long length = 0;
  if (read(ends[0], &length, sizeof length) != sizeof length) ADD_FAILURE() << "no length";
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return length;
}

// Runs one call in a child that a thread of its own kills `delay`
// microseconds after the call starts; true if the kill came first.
bool CallKilledAfter(const std::string& input, const std::string& output, long delay) {
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) RunCallInChild(input, output, delay, -1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << "the call failed or died otherwise: " << status;
  return WIFSIGNALED(status);
}

// valgrind runs one thread at a time, so a killer that spins waits its turn
// and the moments lose their meaning; memcheck has nothing to say about a
// process that is killed anyway. Its preloaded library gives it away.
bool UnderValgrind() {
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

bool UnnamedFilesIn(const std::string& directory) {
  const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(KilledCall, LeavesTheOldOutputOrTheExactNewOne) {
  constexpr int kKills = 24;
  const struct {
    int width, height;  // one chunk on the caller's thread; several, with a writer
  } sizes[] = {{64, 48}, {1024, 768}};
  const struct {
    const char* name;
    const char* output;
    bool exists;
  } targets[] = {
      {"new output", "out.bmp", false},
      {"replaced output", "out.bmp", true},
      {"output is the input", "in.bmp", true},
  };
  if (UnderValgrind()) GTEST_SKIP() << "valgrind runs one thread at a time";
  {
    TempDir probe;
    if (!UnnamedFilesIn(probe.path()))
      GTEST_SKIP() << "this file system has no unnamed files: a killed call leaves its "
                      "named temporary file";
  }
  for (const auto& size : sizes)
    for (const auto& target : targets) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                   target.name);
      const BmpLayout layout{false, 40, Bytes(6, 3), Bytes(11, 4)};
      const Image image = PatternImage(size.width, size.height, 6);
      const Bytes input = EncodeBmp(image, layout);
      const Bytes expected = ExpectedOutput(image, layout);
      const Bytes previous(300, 0x77);
      const bool self = std::string(target.output) == "in.bmp";
      const Bytes old = self ? input : previous;

      // How long a whole call takes in such a child (the median of three),
      // so that the kills fall before it, all through it and just after it,
      // on any machine.
      std::vector<long> lengths;
      for (int run = 0; run < 3; ++run) {
        TempDir dir;
        WriteFile(dir.File("in.bmp"), input);
        if (target.exists && !self) WriteFile(dir.File(target.output), previous);
        lengths.push_back(CallLengthInChild(dir.File("in.bmp"), dir.File(target.output)));
      }
      std::sort(lengths.begin(), lengths.end());
      const long length = lengths[1];
      int killed = 0, left = 0;
      for (int i = 0; i < kKills; ++i) {
        const long delay = length * 6 * i / (5 * (kKills - 1));  // 0 to 1.2 times the call
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
        TempDir dir;
        WriteFile(dir.File("in.bmp"), input);
        if (target.exists && !self) WriteFile(dir.File(target.output), previous);
        killed += CallKilledAfter(dir.File("in.bmp"), dir.File(target.output), delay);

        std::vector<std::string> names = dir.Names();
        for (auto name = names.begin(); name != names.end();) {
          if (name->rfind(".kestrovin-", 0) == 0) {
            ++left;
            EXPECT_TRUE(target.exists) << "a new output left " << *name;
            EXPECT_EQ(ReadFile(dir.File(*name)), expected) << "a partial file was left";
            name = names.erase(name);
          } else {
            ++name;
          }
        }
        if (FileExists(dir.File(target.output))) {
          const Bytes now = ReadFile(dir.File(target.output));
          EXPECT_TRUE(now == expected || (target.exists && now == old))
              << "the output is neither the old file nor the new one";
        } else {
          EXPECT_FALSE(target.exists) << "the old output was lost";
        }
        std::vector<std::string> allowed = {"in.bmp"};
        if (!self && (target.exists || FileExists(dir.File(target.output))))
          allowed.push_back(target.output);
        std::sort(allowed.begin(), allowed.end());
        EXPECT_EQ(names, allowed);
      }
      printf("  %dx%d, %s: %d kills over %ld us, %d mid-call, %d whole files left\n",
             size.width, size.height, target.name, kKills, length, killed, left);
    }
}

}  // namespace
}  // namespace kestrovin_test

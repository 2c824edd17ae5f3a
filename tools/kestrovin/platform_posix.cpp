// The program's system calls on Linux and other POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "kestrovin/paths.h"
#include "kestrovin/platform.h"

namespace kestrovin_cli {

// Puts questions to a POSIX system about descriptors, the terminal, processors, files and limits.
// Many functions wrap one call and pass its result on, and the path checks return errno. Where a
// width, processor count or limit can't be read, the answer is a default that lets the program go
// on. OpenStreams builds on IsTerminal and leaves an open descriptor in its result, which nothing
// here closes.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void SetUpProcess() {
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // With the signal ignored, a write past the limit returns EFBIG instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
}

int DuplicateFd(int fd) { return dup(fd); }
int DuplicateFdOnto(int fd, int target) { return dup2(fd, target); }
int CloseFd(int fd) { return close(fd); }
long ReadFd(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }
long WriteFd(int fd, const void* buffer, size_t size) { return write(fd, buffer, size); }
int MakePipe(int fds[2]) { return pipe(fds); }
bool IsTerminal(int fd) { return isatty(fd) != 0; }

// The kernel sends SIGPIPE to the thread that wrote, so blocking it here is enough for that
// thread's writes to return EPIPE. Threads it starts later inherit the mask.
void IgnoreBrokenPipeOnThisThread() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

int TerminalWidth() {
  struct winsize size;
  // A size under 40 columns, including the 0 a terminal may report, gets the default too.
  if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
  return 80;
}

size_t CpuCount() {
  cpu_set_t set;
  // The affinity mask counts only processors this process may use; the online count is the
  // fallback.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

std::string ProgramDirectory() {
  std::vector<char> buffer(4096);
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  buffer[static_cast<size_t>(n)] = '\0';
  return DirName(buffer.data());
}

FILE* OpenForReading(const std::string& path) { return fopen(path.c_str(), "rb"); }

int CheckWritableFile(const std::string& path) {
  return access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

int CheckWritableDirectory(const std::string& directory) {
  if (access(directory.c_str(), W_OK | X_OK) != 0) return errno;
  std::string probeName = JoinPath(directory, ".kestrovin-probe-XXXXXX");
  // mkstemp replaces the X's in place, so probeName then holds the real name that unlink needs.
  const int fd = mkstemp(&probeName[0]);
  if (fd < 0) return errno;
  close(fd);
  unlink(probeName.c_str());
  return 0;
}

bool FreeSpaceIsBelow(const std::string& directory, uintmax_t bytes) {
  struct statvfs info;
  if (statvfs(directory.c_str(), &info) != 0) return false;
  // The cast comes first so the product has full width: 1000 blocks of 4096 are 4,096,000 bytes,
  // and a request for exactly that is not below.
  return static_cast<uintmax_t>(info.f_bavail) * info.f_frsize < bytes;
}

bool FileSizeLimitIsBelow(uintmax_t bytes) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<uintmax_t>(limit.rlim_cur) < bytes;
}

bool IsStandardOutput(const std::string& path) {
  struct stat named, standardOutput;
  // Device and inode together identify a file; stat follows links, so /dev/stdout matches.
  return stat(path.c_str(), &named) == 0 && fstat(1, &standardOutput) == 0 &&
         named.st_dev == standardOutput.st_dev && named.st_ino == standardOutput.st_ino;
}

bool OpenStreams(bool inputIsStream, bool outputIsStream, StreamPaths* paths) {
  if (inputIsStream) paths->input = "/dev/stdin";
  if (outputIsStream) {
    if (IsTerminal(1)) {
      paths->problem = "refusing to write an image to a terminal";
      paths->usageError = true;
      return false;
    }
    // The image gets the real standard output under a new descriptor, as
    // the library opens a path.
    paths->imageFd = dup(1);
    if (paths->imageFd < 0) {
      paths->problem = std::string("cannot use standard output: ") + strerror(errno);
      return false;
    }
    // A duplicate numbered 5 becomes "/dev/fd/5", which works only while that descriptor stays
    // open.
    paths->output = "/dev/fd/" + std::to_string(paths->imageFd);
  }
  return true;
}

}  // namespace kestrovin_cli

// The program's system calls on Linux and other POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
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

#include <exception>
#include <thread>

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

namespace {

bool closedAtStart[3] = {false, false, false};

}  // namespace

void SetUpProcess() {
  // In order, so that each open takes the lowest free descriptor: this one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closedAtStart[fd] = true;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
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

void ShareOneHeapBetweenThreads() { mallopt(M_ARENA_MAX, 1); }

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

bool IsQuotaError(int error) { return error == EDQUOT; }

bool StandardStreamWasClosed(int fd) { return fd >= 0 && fd <= 2 && closedAtStart[fd]; }

bool IsWrittenInPlace(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool IsStandardOutput(const std::string& path) {
  struct stat named, standardOutput;
  // Device and inode together identify a file; stat follows links, so /dev/stdout matches.
  return stat(path.c_str(), &named) == 0 && fstat(1, &standardOutput) == 0 &&
         named.st_dev == standardOutput.st_dev && named.st_ino == standardOutput.st_ino;
}

struct ImagePump {
  int readFd = -1;
  int writeFd = -1;  // the library's output is this end's name
  int imageFd = -1;  // standard output, under a descriptor of its own: the
                     // call's capture takes descriptor 1 for its lines
  std::thread thread;
  int error = 0;     // the first failed write's errno
};

namespace {

// Copies the pipe onto standard output until the pipe ends: moved by
// splice where the kernel can (a pipe, a file, a socket), read and written
// otherwise. After a failed write it goes on reading, so the library's call
// ends as it would, and the failure is reported once the call has returned.
// A reader that has gone away ends the process by SIGPIPE, as it ends cat.
void PumpImage(ImagePump* pump) {
  bool splicing = true;
  std::vector<char> buffer;
  for (;;) {
    if (splicing && pump->error == 0) {
      const ssize_t moved =
          splice(pump->readFd, nullptr, pump->imageFd, nullptr, 1 << 20, SPLICE_F_MOVE);
      if (moved > 0) continue;
      if (moved == 0) break;
      if (errno == EINTR) continue;
      // Not between these two (a device, a file opened to append): nothing
      // was moved, and the bytes are copied instead.
      if (errno == EINVAL || errno == ENOSYS) {
        splicing = false;
      } else {
        pump->error = errno;
      }
      continue;
    }
    if (buffer.empty()) buffer.resize(1 << 18);
    const ssize_t got = read(pump->readFd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t sent = 0; pump->error == 0 && sent < got;) {
      const ssize_t n =
          write(pump->imageFd, buffer.data() + sent, static_cast<size_t>(got - sent));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pump->error = n < 0 ? errno : EIO;
        break;
      }
      sent += n;
    }
  }
}

}  // namespace

bool OpenStreams(bool inputIsStream, bool outputIsStream, StreamPaths* paths) {
  if (inputIsStream) paths->input = "/dev/stdin";
  if (outputIsStream) {
    if (StandardStreamWasClosed(1)) {
      paths->problem = std::string("write error: ") + strerror(EBADF);
      return false;
    }
    if (IsTerminal(1)) {
      paths->problem = "refusing to write an image to a terminal";
      paths->usageError = true;
      return false;
    }
    int fds[2];
    const int imageFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (imageFd < 0 || pipe2(fds, O_CLOEXEC) != 0) {
      paths->problem = std::string("cannot use standard output: ") + strerror(errno);
      if (imageFd >= 0) close(imageFd);
      return false;
    }
    // A larger pipe takes a whole output chunk of the library's at once.
    (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    auto* pump = new ImagePump;
    pump->readFd = fds[0];
    pump->writeFd = fds[1];
    pump->imageFd = imageFd;
    try {
      pump->thread = std::thread(PumpImage, pump);
    } catch (const std::exception&) {
      close(fds[0]);
      close(fds[1]);
      close(imageFd);
      delete pump;
      paths->problem = "cannot use standard output: no thread to copy the image";
      return false;
    }
    paths->pump = pump;
    paths->output = "/dev/fd/" + std::to_string(fds[1]);
  }
  return true;
}

int FinishStreams(StreamPaths* paths) {
  ImagePump* pump = paths->pump;
  if (pump == nullptr) return 0;
  close(pump->writeFd);  // the library's own descriptor is closed: the pump sees the end
  pump->thread.join();
  close(pump->readFd);
  close(pump->imageFd);
  const int error = pump->error;
  delete pump;
  paths->pump = nullptr;
  return error;
}

}  // namespace kestrovin_cli

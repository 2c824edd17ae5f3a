// kestrovin: emboss BMP files from the command line.
//
//   kestrovin INPUT.bmp OUTPUT.bmp          one file ("-" is stdin or stdout)
//   kestrovin -o DIR [-j N] FILE...         each FILE into DIR/its name
//   kestrovin                               the bundled sample, into
//                                           ./sample-embossed.bmp
//   kestrovin --help | --version
//
// The library prints its own progress and error lines on standard output.
// This program reads them through a pipe and passes each on as it comes, so
// it knows whether the library explained a failure; when it did not (an
// input that can't be opened, an output that can't be created), the program
// adds one line on standard error naming the path and the system's reason.
//
// Exit status: 0 when every call returned 999, 1 when one failed, 2 for a
// usage error.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrovin.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const char kProgram[] = "kestrovin";

const char kShortUsage[] =
    "Usage: kestrovin INPUT.bmp OUTPUT.bmp\n"
    "       kestrovin -o DIR [-j N] [-v] FILE...\n"
    "       kestrovin [--help | --version]\n";

const char kHelp[] =
    "Usage: kestrovin INPUT.bmp OUTPUT.bmp\n"
    "       kestrovin -o DIR [-j N] [-v] FILE...\n"
    "       kestrovin\n"
    "\n"
    "Embosses uncompressed 24-bit BMP files with a fixed 3x3 kernel, keeping\n"
    "every byte of the input that is not a pixel.\n"
    "\n"
    "  INPUT OUTPUT       emboss INPUT into OUTPUT (OUTPUT may be INPUT);\n"
    "                     '-' is standard input or standard output, and when\n"
    "                     the image goes to standard output the progress\n"
    "                     lines go to standard error\n"
    "  -o, --output-dir DIR\n"
    "                     emboss each FILE into DIR under its own name\n"
    "  -j, --jobs N       run N files at a time (default: the number of CPUs)\n"
    "  -v, --verbose      with -o, print each file's lines, prefixed by its name\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "\n"
    "With no arguments, embosses the bundled sample image into\n"
    "sample-embossed.bmp in the current directory.\n"
    "\n"
    "Exit status: 0 on success, 1 if any file failed, 2 for a usage error.\n";

// ---------------------------------------------------------------------------
// Paths. The program keeps every path as UTF-8; Windows converts its wide
// command line to UTF-8 and back again for each call.

bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

std::string StripTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

std::string BaseName(const std::string& path) {
  const std::string stripped = StripTrailingSeparators(path);
  size_t i = stripped.size();
  while (i > 0 && !IsSeparator(stripped[i - 1])) --i;
  return stripped.substr(i);
}

std::string DirName(const std::string& path) {
  const std::string stripped = StripTrailingSeparators(path);
  size_t i = stripped.size();
  while (i > 0 && !IsSeparator(stripped[i - 1])) --i;
  if (i == 0) return ".";
  while (i > 1 && IsSeparator(stripped[i - 1])) --i;
  return stripped.substr(0, i);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || IsSeparator(directory.back())) return directory + name;
  return directory + "/" + name;
}

// Removes "." and "dir/.." from a path whose directories hold no symbolic
// links (the program's own directory, as the system reports it).
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size() && IsSeparator(path[start])) ++start;
  std::string root = start > 0 ? "/" : "";
#if defined(_WIN32)
  if (path.size() >= 2 && path[1] == ':') {  // C:/...
    root = path.substr(0, 2) + "/";
    start = 2;
    while (start < path.size() && IsSeparator(path[start])) ++start;
  }
#endif
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (root.empty())
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

#if defined(_WIN32)
std::wstring Widen(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? static_cast<size_t>(n) : 1u, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
  out.resize(wcslen(out.c_str()));
  return out;
}

std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 1u, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(strlen(out.c_str()));
  return out;
}
#else
// File names on Linux are bytes, and almost always UTF-8; the library takes
// UTF-32. Returns false for bytes that are not UTF-8.
bool DecodeUtf8(const std::string& text, std::wstring* out) {
  out->clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
  while (*p != 0) {
    uint32_t c = *p;
    int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (extra < 0 || c > 0xF4) return false;
    c &= 0x7Fu >> extra;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3Fu);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out->push_back(static_cast<wchar_t>(c));
    p += extra + 1;
  }
  return true;
}
#endif

bool IsValidPath(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  return true;  // it came from the wide command line
#else
  std::wstring ignored;
  return DecodeUtf8(path, &ignored);
#endif
}

// The library's call on UTF-8 paths; a path that is not UTF-8 fails as one
// the library can't open.
int CallLibrary(const std::string& input, const std::string& output) {
#if defined(_WIN32)
  return Kestrovin(Widen(input).c_str(), Widen(output).c_str());
#else
  std::wstring wideInput, wideOutput;
  if (!DecodeUtf8(input, &wideInput) || !DecodeUtf8(output, &wideOutput))
    return KESTROVIN_FAILED;
  return Kestrovin(wideInput.c_str(), wideOutput.c_str());
#endif
}

// ---------------------------------------------------------------------------
// The file system, for the reasons of a failure the library didn't explain.

#if defined(_WIN32)
typedef struct _stat64 FileStatus;
int StatPath(const std::string& path, FileStatus* status) {
  return _wstat64(Widen(path).c_str(), status);
}
FILE* OpenForReading(const std::string& path) { return _wfopen(Widen(path).c_str(), L"rb"); }
#else
typedef struct stat FileStatus;
int StatPath(const std::string& path, FileStatus* status) { return stat(path.c_str(), status); }
FILE* OpenForReading(const std::string& path) { return fopen(path.c_str(), "rb"); }
#endif

bool IsDirectory(const std::string& path, int* error) {
  FileStatus status;
  if (StatPath(path, &status) != 0) {
    *error = errno;
    return false;
  }
  if ((status.st_mode & S_IFMT) != S_IFDIR) {
    *error = ENOTDIR;
    return false;
  }
  return true;
}

// How a path is named in messages: standard input and output by name.
std::string Shown(const std::string& path, bool isStream, bool isInput) {
  if (isStream) return isInput ? "standard input" : "standard output";
  return "'" + path + "'";
}

// Why a call that printed no "Error: " line failed: the input can't be
// opened, or else the output can't be created. The second checks what the
// library needs: a writable existing file, or a directory where a new file
// can be made (tried with a probe file, removed at once).
std::string ExplainSilentFailure(const std::string& input, const std::string& output,
                                 const std::string& inputShown,
                                 const std::string& outputShown) {
  if (!IsValidPath(input)) return "cannot open " + inputShown + ": the name is not valid UTF-8";
  if (!IsValidPath(output))
    return "cannot create " + outputShown + ": the name is not valid UTF-8";
  FILE* probe = OpenForReading(input);
  if (probe == nullptr) return "cannot open " + inputShown + ": " + strerror(errno);
  fclose(probe);

  const std::string prefix = "cannot create " + outputShown;
  int error = 0;
  FileStatus status;
  if (StatPath(output, &status) == 0) {
    if ((status.st_mode & S_IFMT) == S_IFDIR) return prefix + ": " + strerror(EISDIR);
#if defined(_WIN32)
    if (_waccess(Widen(output).c_str(), 2) != 0) return prefix + ": " + strerror(errno);
#else
    if (access(output.c_str(), W_OK) != 0) return prefix + ": " + strerror(errno);
#endif
  }
  const std::string directory = DirName(output);
  if (!IsDirectory(directory, &error)) return prefix + ": " + strerror(error);
#if defined(_WIN32)
  if (_waccess(Widen(directory).c_str(), 2) != 0) return prefix + ": " + strerror(errno);
#else
  if (access(directory.c_str(), W_OK | X_OK) != 0) return prefix + ": " + strerror(errno);
  std::string probeName = JoinPath(directory, ".kestrovin-probe-XXXXXX");
  const int fd = mkstemp(&probeName[0]);
  if (fd < 0) return prefix + ": " + strerror(errno);
  close(fd);
  unlink(probeName.c_str());
#endif
  return prefix;  // the system gave no reason this program can find
}

// ---------------------------------------------------------------------------
// Capturing the library's lines.

#if defined(_WIN32)
#define Dup _dup
#define Dup2 _dup2
#define Close _close
#define ReadFd(fd, buffer, size) _read(fd, buffer, static_cast<unsigned>(size))
#define WriteFd(fd, buffer, size) _write(fd, buffer, static_cast<unsigned>(size))
int MakePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY | _O_NOINHERIT); }
#else
#define Dup dup
#define Dup2 dup2
#define Close close
#define ReadFd read
#define WriteFd write
int MakePipe(int fds[2]) { return pipe(fds); }
#endif

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const auto n = WriteFd(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The library's "Error: " line among its lines, or "" when it printed none.
std::string ErrorLine(const std::string& lines) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(start, 7, "Error: ") == 0) return lines.substr(start, end - start);
    start = end + 1;
  }
  return "";
}

struct CallResult {
  int status = KESTROVIN_FAILED;
  std::string lines;  // what the library printed
};

// Calls the library with its standard output sent into a pipe. A thread
// passes what arrives on to forwardFd as it comes (when forwardFd >= 0) and
// keeps a copy, so the caller learns whether an "Error: " line was printed.
// If the pipe can't be made the call runs as it is and nothing is captured.
CallResult CallCapturing(const std::string& input, const std::string& output, int forwardFd) {
  CallResult result;
  int fds[2];
  fflush(stdout);
  const int saved = Dup(1);
  if (saved < 0 || MakePipe(fds) != 0) {
    if (saved >= 0) Close(saved);
    result.status = CallLibrary(input, output);
    return result;
  }
  Dup2(fds[1], 1);
  Close(fds[1]);
  std::thread relay([&] {
#if !defined(_WIN32)
    // A reader that has gone away (kestrovin ... | head -1) must not kill
    // the process in the middle of the call, leaving its temporary file:
    // this thread's writes fail instead, and it goes on draining the pipe.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
#endif
    bool forwarding = forwardFd >= 0;
    char buffer[4096];
    for (;;) {
      const auto n = ReadFd(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (forwarding) forwarding = WriteAll(forwardFd, buffer, static_cast<size_t>(n));
      result.lines.append(buffer, static_cast<size_t>(n));
    }
  });
  result.status = CallLibrary(input, output);
  fflush(stdout);
  Dup2(saved, 1);  // the pipe's last writer is gone: the relay sees its end
  relay.join();
  Close(saved);
  Close(fds[0]);
  return result;
}

// ---------------------------------------------------------------------------
// Messages.

void Message(const std::string& text) {
  fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  fflush(stderr);
}

int UsageError(const std::string& text) {
  fprintf(stderr, "%s: %s\n%sTry 'kestrovin --help' for more information.\n", kProgram,
          text.c_str(), kShortUsage);
  return 2;
}

bool IsTerminal(int fd) {
#if defined(_WIN32)
  return _isatty(fd) != 0;
#else
  return isatty(fd) != 0;
#endif
}

double Now() {
#if defined(_WIN32)
  return static_cast<double>(GetTickCount64()) / 1000.0;
#else
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#endif
}

// ---------------------------------------------------------------------------
// One file.

int EmbossOne(const std::string& input, const std::string& output) {
  const bool inputIsStream = input == "-";
  const bool outputIsStream = output == "-";
  std::string libraryInput = input;
  std::string libraryOutput = output;
  int imageFd = -1;
#if defined(_WIN32)
  if (inputIsStream || outputIsStream)
    return UsageError("'-' (standard input or output) is not supported on Windows");
#else
  if (inputIsStream) libraryInput = "/dev/stdin";
  if (outputIsStream) {
    if (IsTerminal(1)) return UsageError("refusing to write an image to a terminal");
    // The image gets the real standard output under a new descriptor; the
    // lines go to standard error, so the image stays clean.
    imageFd = dup(1);
    if (imageFd < 0) {
      Message(std::string("cannot use standard output: ") + strerror(errno));
      return 1;
    }
    libraryOutput = "/dev/fd/" + std::to_string(imageFd);
  }
#endif
  // The lines go to this program's standard output (a copy of it: the pipe
  // takes descriptor 1 during the call), or to standard error.
  const int stdoutCopy = outputIsStream ? -1 : Dup(1);
  const CallResult result =
      CallCapturing(libraryInput, libraryOutput, stdoutCopy >= 0 ? stdoutCopy : 2);
  if (stdoutCopy >= 0) Close(stdoutCopy);
  if (result.status != KESTROVIN_OK && ErrorLine(result.lines).empty())
    Message(ExplainSilentFailure(libraryInput, libraryOutput, Shown(input, inputIsStream, true),
                                 Shown(output, outputIsStream, false)));
  if (imageFd >= 0) Close(imageFd);  // after the reason, which may look at it
  return result.status == KESTROVIN_OK ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The bundled sample: next to the build tree's program, the source tree's
// samples/sample.bmp (its path from the program's directory is fixed when
// the build is configured); in an installed tree, PREFIX/share/kestrovin.

std::string ProgramDirectory() {
#if defined(_WIN32)
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return "";
  return DirName(Narrow(buffer.data()));
#else
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  buffer[static_cast<size_t>(n)] = '\0';
  return DirName(buffer.data());
#endif
}

int EmbossSample() {
  const std::string directory = ProgramDirectory();
  if (directory.empty()) {
    Message("cannot find the bundled sample: the program's own directory is unknown");
    return 1;
  }
  const std::string candidates[] = {
      Normalize(JoinPath(directory, KESTROVIN_SAMPLE_FROM_PROGRAM)),
      Normalize(JoinPath(directory, "../share/kestrovin/sample.bmp")),
  };
  for (const std::string& sample : candidates) {
    FILE* probe = OpenForReading(sample);
    if (probe == nullptr) continue;
    fclose(probe);
    const std::string output = "sample-embossed.bmp";
    if (EmbossOne(sample, output) != 0) return 1;
    printf("Embossed %s into ./%s\n", sample.c_str(), output.c_str());
    return 0;
  }
  Message("cannot find the bundled sample image; looked for " + candidates[0] + " and " +
          candidates[1]);
  return 1;
}

// ---------------------------------------------------------------------------
// Many files into one directory.

struct Job {
  std::string input;
  std::string output;
  double bytes = 0;      // the input's size, for the progress bar
  std::string refusal;   // why it is not embossed at all, if it isn't
};

struct Batch {
  std::vector<Job> jobs;
  bool verbose = false;
  bool bar = false;  // a progress bar on standard error (a terminal)
  double totalBytes = 0;
  double doneBytes = 0;
  size_t done = 0;
  size_t failed = 0;
  double start = 0;
  double lastDraw = -1;
  bool barShown = false;
};

std::string FormatSeconds(double seconds) {
  char text[32];
  if (seconds < 60)
    snprintf(text, sizeof text, "%.1f s", seconds);
  else
    snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds) / 60,
             static_cast<int>(seconds) % 60);
  return text;
}

int TerminalWidth() {
#if !defined(_WIN32)
  struct winsize size;
  if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
#endif
  return 80;
}

void ClearBar(Batch* batch) {
  if (!batch->barShown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  batch->barShown = false;
}

// "[#######.............]  412/1000 files  309/750 MiB  1.2 s elapsed, 1.7 s left"
void DrawBar(Batch* batch, bool force) {
  if (!batch->bar) return;
  const double now = Now();
  if (!force && now - batch->lastDraw < 0.1) return;
  batch->lastDraw = now;
  const double elapsed = now - batch->start;
  const double mib = 1024.0 * 1024.0;
  char counts[160];
  const int files = snprintf(counts, sizeof counts, "  %zu/%zu files  %.0f/%.0f MiB  %s elapsed",
                             batch->done, batch->jobs.size(), batch->doneBytes / mib,
                             batch->totalBytes / mib, FormatSeconds(elapsed).c_str());
  std::string text(counts, static_cast<size_t>(files > 0 ? files : 0));
  if (batch->doneBytes > 0 && batch->done < batch->jobs.size()) {
    const double left = elapsed * (batch->totalBytes - batch->doneBytes) / batch->doneBytes;
    text += ", " + FormatSeconds(left) + " left";
  }
  const int width = TerminalWidth() - static_cast<int>(text.size()) - 3;
  std::string bar;
  if (width >= 10) {
    const double fraction = batch->totalBytes > 0 ? batch->doneBytes / batch->totalBytes
                            : batch->jobs.empty() ? 1.0
                                                  : static_cast<double>(batch->done) /
                                                        static_cast<double>(batch->jobs.size());
    const int filled = static_cast<int>(fraction * width);
    bar = "[" + std::string(static_cast<size_t>(filled), '#') +
          std::string(static_cast<size_t>(width - filled), '.') + "]";
  }
  fprintf(stderr, "\r%s%s\033[K", bar.c_str(), text.c_str());
  fflush(stderr);
  batch->barShown = true;
}

// Reports one file's outcome: failures on standard error, always, with the
// file's name and the library's error line or the system's reason; the
// library's lines of every file on standard output with -v.
void Finish(Batch* batch, const Job& job, bool ok, const std::string& lines,
            const std::string& extra) {
  ClearBar(batch);
  if (batch->verbose && !lines.empty()) {
    size_t start = 0;
    std::string out;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      out += job.input + ": " + lines.substr(start, end - start) + "\n";
      start = end + 1;
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
  }
  if (!ok) {
    ++batch->failed;
    if (!extra.empty()) {
      Message(extra);
    } else {
      // The library's own error line, after the file's name.
      const std::string error = ErrorLine(lines);
      if (error.empty()) {
        const std::string reason = ExplainSilentFailure(job.input, job.output,
                                                        "'" + job.input + "'",
                                                        "'" + job.output + "'");
        // An output's reason names the input too; an input's names it already.
        Message(reason.compare(0, 12, "cannot open ") == 0 ? reason : job.input + ": " + reason);
      } else
        Message(job.input + ": " + error);
    }
  }
  ++batch->done;
  batch->doneBytes += job.bytes;
  DrawBar(batch, true);
}

#if !defined(_WIN32)
struct Worker {
  size_t job;
  pid_t pid;
  int fd;  // the read end of the pipe that is the worker's standard output
  std::string lines;
};

// Runs the jobs in worker processes, up to `jobs` at a time. Each worker's
// standard output is its own pipe, so the lines of one file are read whole
// and never mixed with another's.
void RunWorkers(Batch* batch, size_t jobs) {
  std::vector<Worker> running;
  size_t next = 0;
  while (next < batch->jobs.size() || !running.empty()) {
    while (running.size() < jobs && next < batch->jobs.size()) {
      const size_t index = next++;
      const Job& job = batch->jobs[index];
      if (!job.refusal.empty()) {
        Finish(batch, job, false, "", job.refusal);
        continue;
      }
      // Out of descriptors or processes with workers still running: this
      // file waits until one of them has finished.
      int fds[2];
      if (pipe(fds) != 0) {
        if (!running.empty()) {
          --next;
          break;
        }
        Finish(batch, job, false, "", job.input + ": cannot start a worker: " + strerror(errno));
        continue;
      }
      fflush(stdout);
      fflush(stderr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        for (const Worker& other : running) close(other.fd);
        dup2(fds[1], 1);
        close(fds[1]);
        const int status = CallLibrary(job.input, job.output);
        fflush(stdout);
        _exit(status == KESTROVIN_OK ? 0 : 1);
      }
      close(fds[1]);
      if (pid < 0) {
        const int error = errno;
        close(fds[0]);
        if (!running.empty()) {
          --next;
          break;
        }
        Finish(batch, job, false, "", job.input + ": cannot start a worker: " + strerror(error));
        continue;
      }
      running.push_back(Worker{index, pid, fds[0], std::string()});
    }
    if (running.empty()) continue;

    std::vector<struct pollfd> polls(running.size());
    for (size_t i = 0; i < running.size(); ++i) polls[i] = {running[i].fd, POLLIN, 0};
    const int ready = poll(polls.data(), polls.size(), batch->bar ? 200 : -1);
    if (ready < 0 && errno != EINTR) {
      Message(std::string("poll: ") + strerror(errno));
      exit(1);
    }
    for (size_t i = running.size(); i-- > 0;) {
      if (ready <= 0 || polls[i].revents == 0) continue;
      Worker& worker = running[i];
      char buffer[4096];
      const ssize_t n = read(worker.fd, buffer, sizeof buffer);
      if (n > 0) {
        worker.lines.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The end of the worker's output: it has finished.
      close(worker.fd);
      int status = 0;
      while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
      const Job& job = batch->jobs[worker.job];
      std::string extra;
      if (WIFSIGNALED(status))
        extra = job.input + ": the worker was killed by signal " +
                std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      const std::string lines = worker.lines;
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      Finish(batch, job, ok, lines, extra);
    }
    if (ready == 0) DrawBar(batch, false);
  }
}
#endif

#if defined(_WIN32)
// Windows has no fork: one file after another, each captured in turn.
void RunInTurn(Batch* batch) {
  for (const Job& job : batch->jobs) {
    if (!job.refusal.empty()) {
      Finish(batch, job, false, "", job.refusal);
      continue;
    }
    const CallResult result = CallCapturing(job.input, job.output, -1);
    Finish(batch, job, result.status == KESTROVIN_OK, result.lines, "");
  }
}
#endif

size_t CpuCount() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
#endif
}

bool SameFile(const FileStatus& a, const FileStatus& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino
#if defined(_WIN32)
         && a.st_ino != 0  // Windows reports no inode numbers
#endif
      ;
}

int EmbossIntoDirectory(const std::string& directory, const std::vector<std::string>& inputs,
                        size_t jobs, bool verbose) {
  int error = 0;
  if (!IsDirectory(directory, &error)) {
    Message("cannot use '" + directory + "' as the output directory: " + strerror(error));
    return 1;
  }
  Batch batch;
  batch.verbose = verbose;
  batch.bar = IsTerminal(2);
#if defined(_WIN32)
  batch.bar = false;
#endif
  // Each output belongs to the first input that names it; a later input
  // with the same name is refused rather than overwriting that result, and
  // so is an input that is its own output (it is in DIR already).
  std::map<std::string, size_t> owners;
  for (const std::string& input : inputs) {
    Job job;
    job.input = input;
    const std::string name = BaseName(input);
    job.output = JoinPath(directory, name);
    FileStatus in, out;
    const bool inputExists = StatPath(input, &in) == 0;
    if (inputExists) job.bytes = static_cast<double>(in.st_size);
    const auto owner = owners.find(name);
    if (!IsValidPath(input)) {
      job.refusal = "cannot open '" + input + "': the name is not valid UTF-8";
    } else if (name.empty() || name == "." || name == ".." || name == "/") {
      job.refusal = "'" + input + "' names no file";
    } else if (owner != owners.end()) {
      job.refusal = input + ": not embossed: '" + job.output + "' is already the output of '" +
                    batch.jobs[owner->second].input + "'";
    } else if (inputExists && StatPath(job.output, &out) == 0 && SameFile(in, out)) {
      job.refusal = input + ": not embossed: it is its own output in '" + directory + "'";
    }
    if (owner == owners.end() && job.refusal.empty()) owners[name] = batch.jobs.size();
    batch.totalBytes += job.bytes;
    batch.jobs.push_back(job);
  }

  batch.start = Now();
  DrawBar(&batch, true);
#if defined(_WIN32)
  (void)jobs;
  RunInTurn(&batch);
#else
  RunWorkers(&batch, jobs);
#endif
  ClearBar(&batch);
  char summary[160];
  snprintf(summary, sizeof summary, "%zu embossed, %zu failed, %zu file%s, %.2f s",
           batch.jobs.size() - batch.failed, batch.failed, batch.jobs.size(),
           batch.jobs.size() == 1 ? "" : "s", Now() - batch.start);
  Message(summary);
  return batch.failed > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------

bool ParseJobs(const std::string& text, size_t* jobs) {
  if (text.empty() || text.size() > 6) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value == 0) return false;
  *jobs = value;
  return true;
}

int Main(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::string directory;
  bool haveDirectory = false;
  std::string jobsText;
  bool haveJobs = false;
  bool verbose = false;
  bool optionsDone = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      files.push_back(arg);
      continue;
    }
    // An option that takes a value: "-o DIR", "-oDIR", "--output-dir=DIR".
    auto value = [&](const char* shortName, const char* longName, std::string* out) {
      const std::string longPrefix = std::string(longName) + "=";
      if (arg == shortName || arg == longName) {
        if (i + 1 >= args.size()) return -1;
        *out = args[++i];
        return 1;
      }
      if (arg.compare(0, 2, shortName) == 0 && arg[1] != '-') {
        *out = arg.substr(2);
        return 1;
      }
      if (arg.compare(0, longPrefix.size(), longPrefix) == 0) {
        *out = arg.substr(longPrefix.size());
        return 1;
      }
      return 0;
    };
    int taken;
    if (arg == "--") {
      optionsDone = true;
    } else if (arg == "-h" || arg == "--help") {
      fputs(kHelp, stdout);
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      printf("kestrovin %s\n", KESTROVIN_VERSION);
      return 0;
    } else if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if ((taken = value("-o", "--output-dir", &directory)) != 0) {
      if (taken < 0) return UsageError("option '" + arg + "' needs a directory");
      haveDirectory = true;
    } else if ((taken = value("-j", "--jobs", &jobsText)) != 0) {
      if (taken < 0) return UsageError("option '" + arg + "' needs a number");
      haveJobs = true;
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }

  if (haveDirectory) {
    size_t jobs = CpuCount();
    if (haveJobs && !ParseJobs(jobsText, &jobs))
      return UsageError("'-j " + jobsText + "': the number of jobs must be 1 or more");
    if (directory.empty()) return UsageError("-o needs a directory");
    if (files.empty()) return UsageError("-o DIR needs at least one input file");
    for (const std::string& file : files)
      if (file == "-") return UsageError("'-' can't be an input with -o; give file names");
    return EmbossIntoDirectory(directory, files, std::min(jobs, files.size()), verbose);
  }
  if (haveJobs) return UsageError("-j goes with -o DIR");
  if (files.empty()) return EmbossSample();
  if (files.size() != 2)
    return UsageError(files.size() == 1 ? "missing the output file after '" + files[0] + "'"
                                        : "too many files (to emboss several, use -o DIR)");
  return EmbossOne(files[0], files[1]);
}

}  // namespace

int main(int argc, char** argv) {
  // The library's lines reach a terminal, a pipe or a file one by one as
  // they are printed, as they would without this program's relay.
#if defined(_WIN32)
  setvbuf(stdout, nullptr, _IONBF, 0);
  // Windows hands main its arguments in the ANSI code page, which can't
  // hold every file name; the wide command line holds them all.
  (void)argc;
  (void)argv;
  int wideCount = 0;
  wchar_t** wideArgs = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  std::vector<std::string> args;
  for (int i = 0; wideArgs != nullptr && i < wideCount; ++i) args.push_back(Narrow(wideArgs[i]));
  LocalFree(wideArgs);
#else
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::vector<std::string> args(argv, argv + argc);
#endif
  return Main(args);
}

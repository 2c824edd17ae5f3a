// The program's system calls on Windows.
#define WIN32_LEAN_AND_MEAN
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <shellapi.h>

#include "kestrovin/paths.h"
#include "kestrovin/platform.h"

namespace kestrovin_cli {

static std::wstring Widen(const std::string& text) {
  std::wstring wide;
  WidePath(text, &wide);  // every path came from the wide command line
  return wide;
}

// Passing -1 as the length makes the count include the terminator: "é" gives n = 3, two UTF-8
// bytes and a NUL, and the resize to strlen drops the NUL. A failed conversion gives n = 0, and
// the single NUL byte is trimmed to "".
static std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 1u, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(strlen(out.c_str()));
  return out;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  (void)argc;
  (void)argv;
  int wideCount = 0;
  wchar_t** wideArgs = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  std::vector<std::string> args;
  // A null wideArgs, from a failed split, gives an empty list; LocalFree accepts null.
  for (int i = 0; wideArgs != nullptr && i < wideCount; ++i) args.push_back(Narrow(wideArgs[i]));
  LocalFree(wideArgs);
  return args;
}

// Unbuffered, because this C runtime treats _IOLBF as full buffering, which would hold lines back
// from a pipe or a file.
void SetUpProcess() { setvbuf(stdout, nullptr, _IONBF, 0); }

int DuplicateFd(int fd) { return _dup(fd); }
int DuplicateFdOnto(int fd, int target) { return _dup2(fd, target); }
int CloseFd(int fd) { return _close(fd); }
// _read and _write take a 32-bit count, so size has to fit in one.
long ReadFd(int fd, void* buffer, size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(size));
}
long WriteFd(int fd, const void* buffer, size_t size) {
  return _write(fd, buffer, static_cast<unsigned>(size));
}
// _O_BINARY stops the C runtime from translating line ends in the bytes; _O_NOINHERIT keeps both
// ends out of child processes.
int MakePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY | _O_NOINHERIT); }
bool IsTerminal(int fd) { return _isatty(fd) != 0; }

void IgnoreBrokenPipeOnThisThread() {}  // Windows has no SIGPIPE

int TerminalWidth() { return 80; }

size_t CpuCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

// The threads of a process allocate from its one heap already.
void ShareOneHeapBetweenThreads() {}

std::string ProgramDirectory() {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path that doesn't fit is cut and n comes back as the buffer's size, so that case is
  // "unknown" too, never a shortened path.
  if (n == 0 || n >= buffer.size()) return "";
  return DirName(Narrow(buffer.data()));
}

FILE* OpenForReading(const std::string& path) { return _wfopen(Widen(path).c_str(), L"rb"); }

int CheckWritableFile(const std::string& path) {
  // Mode 2 asks for write permission.
  return _waccess(Widen(path).c_str(), 2) == 0 ? 0 : errno;
}

int CheckWritableDirectory(const std::string& directory) {
  return _waccess(Widen(directory).c_str(), 2) == 0 ? 0 : errno;
}

bool FreeSpaceIsBelow(const std::string& directory, uintmax_t bytes) {
  ULARGE_INTEGER available;
  // The first result counts what this user may still use, quotas included. A failed query answers
  // false, so unknown space isn't reported as a shortage.
  if (!GetDiskFreeSpaceExW(Widen(directory).c_str(), &available, nullptr, nullptr)) return false;
  return available.QuadPart < bytes;
}

bool FileSizeLimitIsBelow(uintmax_t bytes) {
  (void)bytes;
  return false;  // Windows sets no file-size limit on a process
}

bool IsStandardOutput(const std::string& path) {
  (void)path;
  return false;  // '-' is not supported on Windows
}

bool IsQuotaError(int) { return false; }

bool StandardStreamWasClosed(int) { return false; }

// A device name (NUL, CON) is not told apart here: its run ends as a file's.
bool IsWrittenInPlace(const std::string&) { return false; }

// OpenStreams never sets a pump here, so there is no copying to wait for.
int FinishStreams(StreamPaths*) { return 0; }

bool OpenStreams(bool inputIsStream, bool outputIsStream, StreamPaths* paths) {
  // With no stream asked for, paths is left untouched and the call succeeds.
  if (!inputIsStream && !outputIsStream) return true;
  paths->problem = "'-' (standard input or output) is not supported on Windows";
  paths->usageError = true;
  return false;
}

}  // namespace kestrovin_cli

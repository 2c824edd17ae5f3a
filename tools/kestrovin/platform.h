// What the program needs from the operating system, one declaration per
// difference; platform_posix.cpp and platform_win32.cpp define them, so the
// rest of the program reads without a platform condition.
#ifndef KESTROVIN_TOOLS_PLATFORM_H
#define KESTROVIN_TOOLS_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace kestrovin_cli {

// The command line as UTF-8 strings. Windows hands main its arguments in the
// ANSI code page, which can't hold every file name; the wide command line
// holds them all.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Descriptors 0, 1 and 2 that are closed are opened on the null device, so
// that none of the program's own files, pipes or sockets takes their place.
// The library's lines reach a terminal, a pipe or a file one by one as they
// are printed, as they would without the program's relay. A write past the
// file-size limit fails (EFBIG) rather than killing the process, so the
// call cleans up and the program says why.
void SetUpProcess();

// Descriptors, as the C runtime of each system names them.
int DuplicateFd(int fd);
int DuplicateFdOnto(int fd, int target);
int CloseFd(int fd);
long ReadFd(int fd, void* buffer, size_t size);
long WriteFd(int fd, const void* buffer, size_t size);
int MakePipe(int fds[2]);
bool IsTerminal(int fd);

// A reader that has gone away (kestrovin ... | head -1) must not kill the
// process in the middle of a call: the calling thread's writes fail instead.
void IgnoreBrokenPipeOnThisThread();

// The width of the terminal on standard error, 80 when it is unknown.
int TerminalWidth();

// The processors this process may run on.
size_t CpuCount();

// From now on every thread of the process allocates from the one heap the
// process starts with. A thread's first allocation would otherwise set up
// a heap of its own (64 MiB of address space under glibc, its first pages
// written) that outlives the thread, and each process forked afterwards
// copies its mappings: for threads that live a moment and allocate little,
// before the batch forks its workers.
void ShareOneHeapBetweenThreads();

// The directory of the running program, "" when it is unknown.
std::string ProgramDirectory();

// A file opened for reading by its UTF-8 name; null with errno set.
FILE* OpenForReading(const std::string& path);

// 0 when the process may write to the existing file, else errno's reason.
int CheckWritableFile(const std::string& path);

// 0 when a new file can be made in the existing directory (tried with a
// probe file where the system allows it, removed at once), else errno's
// reason.
int CheckWritableDirectory(const std::string& directory);

// True when the file system holding directory has fewer than `bytes` bytes
// available to this process.
bool FreeSpaceIsBelow(const std::string& directory, uintmax_t bytes);

// True when the process may not write a file of `bytes` bytes (its
// file-size limit).
bool FileSizeLimitIsBelow(uintmax_t bytes);

// True when error says a disk quota is used up (EDQUOT, where there is one).
bool IsQuotaError(int error);

// True when the descriptor (0, 1 or 2) was closed when the program started
// (SetUpProcess has opened it on the null device since).
bool StandardStreamWasClosed(int fd);

// True when the output is written in place (a FIFO, a device): the library
// makes no new file for it, so ending the process leaves nothing behind.
bool IsWrittenInPlace(const std::string& path);

// True when path names the file that is standard output (/dev/stdout,
// /proc/self/fd/1, or the file standard output was redirected to).
bool IsStandardOutput(const std::string& path);

struct ImagePump;  // copies the image from the library's pipe onto descriptor 1

// The paths the library is given for "-", standard input and output.
struct StreamPaths {
  std::string input;     // what the library opens for the input
  std::string output;    // and for the output
  ImagePump* pump = nullptr;  // for "-" as output
  std::string problem;   // why a stream can't be used
  bool usageError = false;  // the problem is the command line's
};

// Sets the library's paths for the streams asked for (the others are left as
// they are); false with paths->problem set when one can't be used. The
// image for standard output goes to descriptor 1 itself, whatever it is (a
// pipe, a file with or without a name, a device): the library writes it
// into a pipe and a thread copies it on.
bool OpenStreams(bool inputIsStream, bool outputIsStream, StreamPaths* paths);

// Once the call has returned: the copying done; the errno of its first
// failed write to standard output, 0 when every byte went out (or when it
// was finished already).
int FinishStreams(StreamPaths* paths);

}  // namespace kestrovin_cli

#endif

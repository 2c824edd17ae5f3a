// A call of the library with its lines captured. The library prints its
// progress and error lines on standard output; the program reads them
// through a pipe, passes each on as it comes and keeps a copy, so it knows
// whether the library explained a failure.
#ifndef KESTROVIN_TOOLS_CAPTURE_H
#define KESTROVIN_TOOLS_CAPTURE_H

#include <stddef.h>

#include <string>

namespace kestrovin_cli {

// The library's call on UTF-8 paths; a path that is not UTF-8 fails as one
// the library can't open. *writeError is the errno the call left (why a
// write failed, after a "Cannot write" line).
int CallLibrary(const std::string& input, const std::string& output, int* writeError);

struct CallResult {
  int status;         // the library's status
  std::string lines;  // what the library printed
  int writeError;     // the errno the call left: why a write failed
  int forwardError;   // why passing the lines on failed, 0 when it didn't
                      // (nor for a reader gone away)
};

// Calls the library with its standard output sent into a pipe. A thread
// passes each line on to forwardFd as it comes (when forwardFd >= 0), but
// for the "Error: " line, and keeps a copy of them all. If the pipe can't be
// made the call runs as it is and nothing is captured.
CallResult CallCapturing(const std::string& input, const std::string& output, int forwardFd);

// True when the line that starts at `start` is the library's "Error: " line.
bool IsErrorLine(const std::string& lines, size_t start);

// The library's "Error: " line among its lines, or "" when it printed none.
std::string ErrorLine(const std::string& lines);

// Writes every byte, retrying after a signal; false when the descriptor
// takes no more.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace kestrovin_cli

#endif

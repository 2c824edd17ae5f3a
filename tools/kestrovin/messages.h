// The program's own lines on standard error.
#ifndef KESTROVIN_TOOLS_MESSAGES_H
#define KESTROVIN_TOOLS_MESSAGES_H

#include <string>

namespace kestrovin_cli {

// "kestrovin: TEXT" on standard error.
void Message(const std::string& text);

// Text on standard output; a write that fails is kept for
// CloseStandardOutput.
void PrintOut(const std::string& text);

// Keeps the first error (an errno; 0 is none) of a write to standard output.
void NoteStandardOutputError(int error);

// At the end of a run, as GNU tools end: standard output flushed, and after
// a failed write "write error: REASON" on standard error and exit status 1
// (a status that was not 0 stays). A reader that has gone away is not a
// write error: a write to it ends the process by SIGPIPE, as it ends cat,
// or, for the library's lines during a call, is let go.
int CloseStandardOutput(int status);

// The line, the short usage and a pointer to --help, on standard error;
// returns the usage error's exit status, 2.
int UsageError(const std::string& text);

}  // namespace kestrovin_cli

#endif

// The program's own lines on standard error.
#include "kestrovin/messages.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kestrovin/options.h"

namespace kestrovin_cli {

namespace {

// Prints the program's messages and keeps the first noted errno of a failed standard output write
// until CloseStandardOutput turns it into a message and an exit status, so errors have to be noted
// before that call.
int standardOutputError = 0;

}  // namespace

void NoteStandardOutputError(int error) {
  if (standardOutputError == 0 && error != EPIPE) standardOutputError = error;
}

void PrintOut(const std::string& text) {
  // Cleared first, since a failing stdio call need not set errno and a leftover value would give
  // the wrong reason.
  errno = 0;
  if (fputs(text.c_str(), stdout) == EOF || fflush(stdout) != 0)
    NoteStandardOutputError(errno != 0 ? errno : EIO);
}

int CloseStandardOutput(int status) {
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) NoteStandardOutputError(errno != 0 ? errno : EIO);
  if (standardOutputError == 0) return status;
  Message(std::string("write error: ") + strerror(standardOutputError));
  return status == 0 ? 1 : status;
}

void Message(const std::string& text) {
  fprintf(stderr, "kestrovin: %s\n", text.c_str());
  fflush(stderr);
}

int UsageError(const std::string& text) {
  fprintf(stderr, "kestrovin: %s\n%sTry 'kestrovin --help' for more information.\n",
          text.c_str(), kShortUsage);
  return 2;
}

}  // namespace kestrovin_cli

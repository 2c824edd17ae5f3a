// kestrovin: emboss BMP files from the command line.
//
//   kestrovin INPUT.bmp OUTPUT.bmp          one file ("-" is stdin or stdout)
//   kestrovin -o DIR [-j N] FILE...         each FILE into DIR/its name
//   kestrovin                               the bundled sample, into
//                                           ./sample-embossed.bmp
//   kestrovin --help | --version
//
// The library prints its own progress and error lines on standard output.
// The program reads them through a pipe and passes the progress lines on as
// they come; every failure goes to standard error as "kestrovin: " and a
// line naming the file: the library's error line, or, when the library
// printed none (an input that can't be opened, an output that can't be
// created), the system's reason (diagnose.cpp).
//
// Exit status: 0 when every call returned 999, 1 when one failed or a write
// to standard output did (GNU's close_stdout), 2 for a usage error, 128 +
// the signal's number when SIGINT, SIGTERM or SIGHUP stopped it (the file
// in hand is finished first, unless its output is written in place; see
// signals.h).
//
// Descriptors 0, 1 and 2 closed at the start are opened on the null device
// first (SetUpProcess), so that none of the program's own pipes takes one.
//
// The rooms: options (the command line), one_file and batch (the two ways
// of working), capture (a call with its lines captured), diagnose (why a
// call failed without a line), paths, progress, workers_* and platform_*
// (everything that differs between systems).
#include <errno.h>
#include <stdio.h>

#include <string>

#include "kestrovin/batch.h"
#include "kestrovin/messages.h"
#include "kestrovin/one_file.h"
#include "kestrovin/options.h"
#include "kestrovin/platform.h"
#include "kestrovin/signals.h"

using namespace kestrovin_cli;

int main(int argc, char** argv) {
  SetUpProcess();
  std::vector<std::string> args = CommandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program's own name
  const Options options = ParseOptions(args, CpuCount());
  switch (options.action) {
    case Action::kRefuse:
      return UsageError(options.usageError);
    case Action::kShowHelp:
    case Action::kShowVersion:
      // Their whole job is standard output: closed, it is a write error.
      if (StandardStreamWasClosed(1)) NoteStandardOutputError(EBADF);
      PrintOut(options.action == Action::kShowHelp
                   ? std::string(kHelp)
                   : std::string("kestrovin ") + KESTROVIN_VERSION + "\n");
      return CloseStandardOutput(0);
    case Action::kEmbossSample:
      CatchStopSignals();
      return CloseStandardOutput(ExitStatusAfterSignals(EmbossSample(options.quiet)));
    case Action::kEmbossOne:
      CatchStopSignals();
      return CloseStandardOutput(
          ExitStatusAfterSignals(EmbossOne(options.files[0], options.files[1], options.quiet)));
    case Action::kEmbossMany:
      CatchStopSignals();
      return CloseStandardOutput(EmbossIntoDirectory(options.directory, options.files,
                                                     options.jobs, options.verbose,
                                                     options.quiet));
  }
  return 2;
}

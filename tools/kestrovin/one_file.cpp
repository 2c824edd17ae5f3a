// One file into another, and the bundled sample.
#include "kestrovin/one_file.h"

#include <stdio.h>
#include <string.h>

#include "kestrovin.h"
#include "kestrovin/capture.h"
#include "kestrovin/diagnose.h"
#include "kestrovin/messages.h"
#include "kestrovin/paths.h"
#include "kestrovin/platform.h"
#include "kestrovin/signals.h"

namespace kestrovin_cli {

// How a path is named in messages: standard input and output by name.
static std::string Shown(const std::string& path, bool isStream, bool isInput) {
  if (isStream) return isInput ? "standard input" : "standard output";
  return "'" + path + "'";
}

// Every line of a failure on standard error.
static void ReportFailure(const CallPaths& paths, const std::string& errorLine,
                          const Diagnosis& diagnosis) {
  for (const std::string& line : FailureLines(paths, errorLine, diagnosis)) Message(line);
}

int EmbossOne(const std::string& input, const std::string& output, bool quiet) {
  const bool inputIsStream = input == "-";
  // An output that is the file standard output already is (/dev/stdout) is
  // standard output, so the lines don't go into the image.
  const bool outputIsStream = output == "-" || (!output.empty() && IsStandardOutput(output));
  StreamPaths streams;
  streams.input = input;
  streams.output = output;
  if (!OpenStreams(inputIsStream, outputIsStream, &streams)) {
    if (streams.usageError) return UsageError(streams.problem);
    Message(streams.problem);
    return 1;
  }
  const CallPaths paths{streams.input, streams.output, Shown(input, inputIsStream, true),
                        Shown(output, outputIsStream, false)};
  Diagnosis diagnosis;
  int status = 1;
  if (DiagnoseBeforeCall(paths, &diagnosis)) {
    ReportFailure(paths, "", diagnosis);
  } else {
    // Written in place, the output has no new file that a stop could leave
    // half made: the first stop signal ends the run, even one waiting for a
    // FIFO's reader.
    if (outputIsStream || IsWrittenInPlace(paths.output)) EndAtOnceOnStopSignal();
    // The lines go to this program's standard output (a copy of it: the
    // pipe takes descriptor 1 during the call), or to standard error when
    // the image goes to standard output; nowhere with -q.
    const int stdoutCopy = quiet || outputIsStream ? -1 : DuplicateFd(1);
    const int forwardFd = quiet ? -1 : stdoutCopy >= 0 ? stdoutCopy : 2;
    const CallResult result = CallCapturing(paths.input, paths.output, forwardFd);
    if (stdoutCopy >= 0) {
      CloseFd(stdoutCopy);
      NoteStandardOutputError(result.forwardError);
    }
    if (result.status == KESTROVIN_OK) {
      status = 0;
      // The image went into the pipe whole; on from there it may not have.
      const int imageError = FinishStreams(&streams);
      if (imageError != 0) {
        Message(std::string("write error: ") + strerror(imageError));
        status = 1;
      }
    } else {
      const std::string errorLine = ErrorLine(result.lines);
      ReportFailure(paths, errorLine, DiagnoseFailure(paths, errorLine, result.writeError));
    }
  }
  FinishStreams(&streams);  // after the reason, which may look at the pipe's name
  return status;
}

// The bundled sample: next to the build tree's program, the source tree's
// samples/sample.bmp (its path from the program's directory is fixed when
// the build is configured); in an installed tree, PREFIX/share/kestrovin.
int EmbossSample(bool quiet) {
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
    if (EmbossOne(sample, output, quiet) != 0) return 1;
    if (!quiet) PrintOut("Embossed " + sample + " into ./" + output + "\n");
    return 0;
  }
  Message("cannot find the bundled sample image; looked for " + candidates[0] + " and " +
          candidates[1]);
  return 1;
}

}  // namespace kestrovin_cli

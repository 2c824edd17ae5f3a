// One file into another, and the bundled sample.
#include "kestrovin/one_file.h"

#include <stdio.h>

#include "kestrovin.h"
#include "kestrovin/capture.h"
#include "kestrovin/diagnose.h"
#include "kestrovin/messages.h"
#include "kestrovin/paths.h"
#include "kestrovin/platform.h"

namespace kestrovin_cli {

// How a path is named in messages: standard input and output by name.
static std::string Shown(const std::string& path, bool isStream, bool isInput) {
  if (isStream) return isInput ? "standard input" : "standard output";
  return "'" + path + "'";
}

int EmbossOne(const std::string& input, const std::string& output) {
  const bool inputIsStream = input == "-";
  const bool outputIsStream = output == "-";
  StreamPaths paths;
  paths.input = input;
  paths.output = output;
  if (!OpenStreams(inputIsStream, outputIsStream, &paths)) {
    if (paths.usageError) return UsageError(paths.problem);
    Message(paths.problem);
    return 1;
  }
  // The lines go to this program's standard output (a copy of it: the pipe
  // takes descriptor 1 during the call), or to standard error when the
  // image goes to standard output, so the image stays clean.
  const int stdoutCopy = outputIsStream ? -1 : DuplicateFd(1);
  const CallResult result =
      CallCapturing(paths.input, paths.output, stdoutCopy >= 0 ? stdoutCopy : 2);
  if (stdoutCopy >= 0) CloseFd(stdoutCopy);
  if (result.status != KESTROVIN_OK && ErrorLine(result.lines).empty())
    Message(ExplainSilentFailure(paths.input, paths.output, Shown(input, inputIsStream, true),
                                 Shown(output, outputIsStream, false)));
  if (paths.imageFd >= 0) CloseFd(paths.imageFd);  // after the reason, which may look at it
  return result.status == KESTROVIN_OK ? 0 : 1;
}

// The bundled sample: next to the build tree's program, the source tree's
// samples/sample.bmp (its path from the program's directory is fixed when
// the build is configured); in an installed tree, PREFIX/share/kestrovin.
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

}  // namespace kestrovin_cli

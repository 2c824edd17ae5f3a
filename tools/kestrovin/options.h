// The command line: what it asks for, and the help and usage texts.
#ifndef KESTROVIN_TOOLS_OPTIONS_H
#define KESTROVIN_TOOLS_OPTIONS_H

#include <stddef.h>

#include <string>
#include <vector>

namespace kestrovin_cli {

extern const char kShortUsage[];
extern const char kHelp[];

enum class Action {
  kRefuse,        // a usage error: Options::usageError says why
  kShowHelp,
  kShowVersion,
  kEmbossSample,  // no arguments: the bundled sample
  kEmbossOne,     // INPUT OUTPUT
  kEmbossMany,    // -o DIR FILE...
};

struct Options {
  Action action = Action::kRefuse;
  std::string usageError;
  std::vector<std::string> files;
  std::string directory;
  size_t jobs = 0;  // with -o: never more than the number of files
  bool verbose = false;
};

// Parses the arguments after the program's name. defaultJobs is the job
// count without -j (the number of processors).
Options ParseOptions(const std::vector<std::string>& args, size_t defaultJobs);

// A job count: 1 to 999999, digits only.
bool ParseJobs(const std::string& text, size_t* jobs);

}  // namespace kestrovin_cli

#endif

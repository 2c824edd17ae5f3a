// The command line: what it asks for, and the help and usage texts.
//
// Parsed as getopt_long parses: short options bundle ("-vo DIR", "-j4"), a
// long option takes its value after '=' or as the next argument and may be
// shortened to any unique prefix ("--out=DIR"), options and files may come
// in any order, and "--" ends the options.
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
  bool quiet = false;
};

// Parses the arguments after the program's name. defaultJobs is the job
// count without -j (the number of processors).
Options ParseOptions(const std::vector<std::string>& args, size_t defaultJobs);

// The most files run at a time.
constexpr size_t kMostJobs = 999999;

enum class JobsText { kValid, kNotANumber, kBelowOne, kTooLarge };

// A job count: decimal digits, 1 to kMostJobs.
JobsText ParseJobs(const std::string& text, size_t* jobs);

}  // namespace kestrovin_cli

#endif

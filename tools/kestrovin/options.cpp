// The command line: options, their values, and what the arguments ask for.
#include "kestrovin/options.h"

#include <algorithm>
#include <charconv>

namespace kestrovin_cli {

const char kShortUsage[] =
    "Usage: kestrovin INPUT.bmp OUTPUT.bmp\n"
    "       kestrovin -o DIR [-j N] [-v] FILE...\n"
    "       kestrovin [--help | --version]\n";

const char kHelp[] =
    "Usage: kestrovin INPUT.bmp OUTPUT.bmp\n"
    "       kestrovin -o DIR [-j N] [-v] FILE...\n"
    "       kestrovin\n"
    "\n"
    "Embosses uncompressed 24-bit BMP files with a fixed 3x3 kernel, keeping\n"
    "every byte of the input that is not a pixel.\n"
    "\n"
    "  INPUT OUTPUT       emboss INPUT into OUTPUT (OUTPUT may be INPUT);\n"
    "                     '-' is standard input or standard output, and when\n"
    "                     the image goes to standard output the progress\n"
    "                     lines go to standard error\n"
    "  -o, --output-dir DIR\n"
    "                     emboss each FILE into DIR under its own name\n"
    "  -j, --jobs N       run N files at a time (default: the number of CPUs)\n"
    "  -v, --verbose      with -o, print each file's lines, prefixed by its name\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "\n"
    "With no arguments, embosses the bundled sample image into\n"
    "sample-embossed.bmp in the current directory.\n"
    "\n"
    "Exit status: 0 on success, 1 if any file failed, 2 for a usage error.\n";

bool ParseJobs(const std::string& text, size_t* jobs) {
  if (text.empty() || text.size() > 6) return false;
  size_t value = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end || value == 0) return false;
  *jobs = value;
  return true;
}

static Options UsageError(const std::string& text) {
  Options options;
  options.action = Action::kRefuse;
  options.usageError = text;
  return options;
}

Options ParseOptions(const std::vector<std::string>& args, size_t defaultJobs) {
  Options options;
  bool haveDirectory = false;
  std::string jobsText;
  bool haveJobs = false;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
      continue;
    }
    // An option that takes a value: "-o DIR", "-oDIR", "--output-dir=DIR".
    // 1 when arg is that option (its value in *out), -1 when its value is
    // missing, 0 when arg is another option.
    auto value = [&](const char* shortName, const char* longName, std::string* out) {
      const std::string longPrefix = std::string(longName) + "=";
      if (arg == shortName || arg == longName) {
        if (i + 1 >= args.size()) return -1;
        *out = args[++i];
        return 1;
      }
      if (arg.compare(0, 2, shortName) == 0 && arg[1] != '-') {
        *out = arg.substr(2);
        return 1;
      }
      if (arg.compare(0, longPrefix.size(), longPrefix) == 0) {
        *out = arg.substr(longPrefix.size());
        return 1;
      }
      return 0;
    };
    int taken;
    if (arg == "--") {
      optionsDone = true;
    } else if (arg == "-h" || arg == "--help") {
      options.action = Action::kShowHelp;
      return options;
    } else if (arg == "-V" || arg == "--version") {
      options.action = Action::kShowVersion;
      return options;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if ((taken = value("-o", "--output-dir", &options.directory)) != 0) {
      if (taken < 0) return UsageError("option '" + arg + "' needs a directory");
      haveDirectory = true;
    } else if ((taken = value("-j", "--jobs", &jobsText)) != 0) {
      if (taken < 0) return UsageError("option '" + arg + "' needs a number");
      haveJobs = true;
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }

  if (haveDirectory) {
    options.jobs = defaultJobs;
    if (haveJobs && !ParseJobs(jobsText, &options.jobs))
      return UsageError("'-j " + jobsText + "': the number of jobs must be 1 or more");
    if (options.directory.empty()) return UsageError("-o needs a directory");
    if (options.files.empty()) return UsageError("-o DIR needs at least one input file");
    for (const std::string& file : options.files)
      if (file == "-") return UsageError("'-' can't be an input with -o; give file names");
    options.jobs = std::min(options.jobs, options.files.size());
    options.action = Action::kEmbossMany;
    return options;
  }
  if (haveJobs) return UsageError("-j goes with -o DIR");
  if (options.files.empty()) {
    options.action = Action::kEmbossSample;
    return options;
  }
  if (options.files.size() != 2)
    return UsageError(options.files.size() == 1
                          ? "missing the output file after '" + options.files[0] + "'"
                          : "too many files (to emboss several, use -o DIR)");
  options.action = Action::kEmbossOne;
  return options;
}

}  // namespace kestrovin_cli

// The command line: options, their values, and what the arguments ask for.
#include "kestrovin/options.h"

#include <algorithm>
#include <charconv>

namespace kestrovin_cli {

// Turns the argument list into one Options value, whose action tells main what to run.
// ParseOptions goes over the arguments once, finds each option's row in kOptionNames through
// FindLongOption or FindShortOption, and stores the results in Options and Given. Checks that need
// the whole command line, such as -v against -q, the job count and the number of files, wait until
// that pass is over. A mistake leaves through Refuse with its text, while help and version end the
// pass at once.
const char kShortUsage[] =
    "Usage: kestrovin [-q] INPUT.bmp OUTPUT.bmp\n"
    "       kestrovin -o DIR [-j N] [-v | -q] FILE...\n"
    "       kestrovin [--help | --version]\n";

// Written by hand, not built from kOptionNames, so a new option has to be added in both places.
const char kHelp[] =
    "Usage: kestrovin [-q] INPUT.bmp OUTPUT.bmp\n"
    "       kestrovin -o DIR [-j N] [-v | -q] FILE...\n"
    "       kestrovin [-q]\n"
    "\n"
    "Embosses uncompressed 24-bit BMP files with a fixed 3x3 kernel, keeping\n"
    "every byte of the input that is not a pixel.\n"
    "\n"
    "  INPUT OUTPUT       emboss INPUT into OUTPUT (OUTPUT may be INPUT);\n"
    "                     '-' is standard input or standard output, and when\n"
    "                     the image goes to standard output the progress\n"
    "                     lines go to standard error\n"
    "  -o, --output-dir=DIR\n"
    "                     emboss each FILE into DIR under its own name\n"
    "  -j, --jobs=N       with -o, run N files at a time (default: the number\n"
    "                     of CPUs)\n"
    "  -v, --verbose      with -o, print each file's lines, prefixed by its name\n"
    "  -q, --quiet        print nothing on success (errors are still shown)\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "\n"
    "Progress lines go to standard output; every error goes to standard error\n"
    "as 'kestrovin: FILE: reason'. With no arguments, embosses the bundled\n"
    "sample image into sample-embossed.bmp in the current directory.\n"
    "\n"
    "Exit status: 0 on success, 1 if any file failed or standard output could\n"
    "not be written, 2 for a usage error, 128 + N when signal N stopped it\n"
    "(130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).\n";

// Writes *jobs only for kValid, so the caller's default survives every other result. "12x", "" and
// "-" are not numbers, while "-5" and "-0" are numbers below one.
JobsText ParseJobs(const std::string& text, size_t* jobs) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool negative = !text.empty() && text[0] == '-';
  // Digits only (from_chars would take a leading '-'; '+' and spaces it
  // refuses already).
  if (text.size() == (negative ? 1u : 0u) ||
      !std::all_of(begin + (negative ? 1 : 0), end, [](char c) { return c >= '0' && c <= '9'; }))
    return JobsText::kNotANumber;
  if (negative) return JobsText::kBelowOne;
  unsigned long long value = 0;
  const auto parsed = std::from_chars(begin, end, value);
  // The range error has to be tested before the zero below: on overflow from_chars leaves value at
  // 0, and a 30-digit count would otherwise be reported as below one.
  if (parsed.ec == std::errc::result_out_of_range || value > kMostJobs) return JobsText::kTooLarge;
  if (value == 0) return JobsText::kBelowOne;
  *jobs = static_cast<size_t>(value);
  return JobsText::kValid;
}

namespace {

struct OptionName {
  char shortName;
  const char* longName;
  const char* value;  // what its value is, for messages; null for a flag
};

// Each row needs a case in ParseOptions' apply. A new long name can also make a prefix ambiguous
// that was unique before: "--verb" finds verbose, but "--ver" fits version too.
const OptionName kOptionNames[] = {
    {'o', "output-dir", "a directory"}, {'j', "jobs", "a number"},
    {'v', "verbose", nullptr},          {'q', "quiet", nullptr},
    {'h', "help", nullptr},             {'V', "version", nullptr},
};

// Starts from a fresh Options, so nothing parsed before the mistake reaches the caller.
Options Refuse(const std::string& text) {
  Options options;
  options.action = Action::kRefuse;
  options.usageError = text;
  return options;
}

// The long option that `name` names: itself, or the one option it is a
// prefix of. Null with *problem set otherwise.
const OptionName* FindLongOption(const std::string& name, std::string* problem) {
  std::vector<const OptionName*> matches;
  for (const OptionName& option : kOptionNames) {
    const std::string longName = option.longName;
    // An exact name wins at once, so an option stays reachable even if its name is also the start
    // of a longer one.
    if (longName == name) return &option;
    if (longName.compare(0, name.size(), name) == 0) matches.push_back(&option);
  }
  if (matches.size() == 1) return matches[0];
  if (matches.empty()) {
    *problem = "unknown option '--" + name + "'";
  } else {
    *problem = "option '--" + name + "' is ambiguous (it could be";
    // Two matches for "--ver" read " --verbose or --version"; with three or more, commas stand
    // before all but the last.
    for (size_t i = 0; i < matches.size(); ++i)
      *problem += std::string(i == 0 ? " --" : i + 1 < matches.size() ? ", --" : " or --") +
                  matches[i]->longName;
    *problem += ")";
  }
  return nullptr;
}

const OptionName* FindShortOption(char name) {
  for (const OptionName& option : kOptionNames)
    if (option.shortName == name) return &option;
  return nullptr;
}

// What the arguments said, before it is checked as a whole.
struct Given {
  // Kept apart from the string, so that an empty value ("--output-dir=") still counts as -o given
  // and is refused for its missing directory.
  bool directory = false;
  bool jobs = false;
  // Held as text until the pass ends, so only the last -j is checked: "-j x -j 4" is accepted as
  // 4.
  std::string jobsText;
  std::string jobsOption;  // as written: "-j", "--jobs"
};

}  // namespace

Options ParseOptions(const std::vector<std::string>& args, size_t defaultJobs) {
  Options options;
  Given given;
  bool optionsDone = false;
  // Applies one option; false when it ends the parse (help, version).
  auto apply = [&](const OptionName& option, const std::string& written, const std::string& value) {
    switch (option.shortName) {
      case 'o':
        options.directory = value;
        given.directory = true;
        break;
      case 'j':
        given.jobsText = value;
        given.jobsOption = written;
        given.jobs = true;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        options.action = Action::kShowHelp;
        // Ending here skips the checks after the loop, so "-q -v --help" still shows the help; a
        // bad option placed before it is refused first.
        return false;
      case 'V':
        options.action = Action::kShowVersion;
        return false;
    }
    return true;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as a file, as does everything after
    // "--", even a second "--".
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg[1] == '-') {  // --name, --name=value, --name value
      // The first '=' splits name from value, so a value may hold more of them. In "--jobs=4" it
      // is at 6, which gives the 4-character name "jobs" and the value "4".
      const size_t equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos
                                                                          : equals - 2);
      std::string problem;
      const OptionName* option = FindLongOption(name, &problem);
      if (option == nullptr) return Refuse(problem);
      // Built from the full name, so messages show "--jobs" even when a prefix was typed.
      const std::string written = std::string("--") + option->longName;
      std::string value;
      if (option->value == nullptr) {
        if (equals != std::string::npos)
          return Refuse("option '" + written + "' takes no value");
      } else if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, and ++i keeps it from being parsed
        // again: "--jobs -5" passes "-5" to ParseJobs.
        value = args[++i];
      } else {
        return Refuse("option '" + written + "' needs " + option->value);
      }
      if (!apply(*option, written, value)) return options;
    } else {  // -abc: flags bundled; an option with a value takes the rest
      for (size_t k = 1; k < arg.size(); ++k) {
        const OptionName* option = FindShortOption(arg[k]);
        const std::string written = std::string("-") + arg[k];
        if (option == nullptr) return Refuse("unknown option '" + written + "'");
        std::string value;
        if (option->value != nullptr) {
          if (k + 1 < arg.size())
            value = arg.substr(k + 1);
          else if (i + 1 < args.size())
            value = args[++i];
          else
            return Refuse("option '" + written + "' needs " + option->value);
          // The rest of the argument was the value or there was none, so the bundle ends here. In
          // "-vj4", v is applied at k = 1, j takes "4" at k = 2, and the 4 is not read as an
          // option.
          k = arg.size();
        }
        if (!apply(*option, written, value)) return options;
      }
    }
  }

  if (options.verbose && options.quiet) return Refuse("-q and -v can't go together");
  if (given.directory) {
    options.jobs = defaultJobs;
    if (given.jobs) {
      const std::string shown = "'" + given.jobsOption + " " + given.jobsText + "': ";
      switch (ParseJobs(given.jobsText, &options.jobs)) {
        case JobsText::kValid:
          break;
        case JobsText::kNotANumber:
          return Refuse(shown + "the number of jobs is not a number");
        case JobsText::kBelowOne:
          return Refuse(shown + "the number of jobs must be 1 or more");
        case JobsText::kTooLarge:
          return Refuse(shown + "the number of jobs is too large (the most is " +
                        std::to_string(kMostJobs) + ")");
      }
    }
    if (options.directory.empty()) return Refuse("-o needs a directory");
    if (options.files.empty()) return Refuse("-o DIR needs at least one input file");
    for (const std::string& file : options.files)
      if (file == "-") return Refuse("'-' can't be an input with -o; give file names");
    // With 3 files and -j 8 this gives 3. The empty list was refused above, so the file count
    // can't bring it down to 0.
    options.jobs = std::min(options.jobs, options.files.size());
    options.action = Action::kEmbossMany;
    return options;
  }
  // -j and -v only concern -o's files, so alone they are mistakes.
  if (given.jobs) return Refuse("-j goes with -o DIR");
  if (options.verbose) return Refuse("-v goes with -o DIR");
  // -q may still be set here: "kestrovin -q" embosses the sample quietly.
  if (options.files.empty()) {
    options.action = Action::kEmbossSample;
    return options;
  }
  // main reads files[0] and files[1] without checking for kEmbossOne, so exactly two must get past
  // this point.
  if (options.files.size() != 2)
    return Refuse(options.files.size() == 1
                      ? "missing the output file after '" + options.files[0] + "'"
                      : "too many files (to emboss several, use -o DIR)");
  options.action = Action::kEmbossOne;
  return options;
}

}  // namespace kestrovin_cli

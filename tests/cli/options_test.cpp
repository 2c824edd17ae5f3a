// The program's command line: the job count and what each form of the
// arguments asks for, parsed as getopt_long parses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrovin/options.h"

namespace {

namespace cli = kestrovin_cli;
using cli::Action;

// Job counts run from 1 to 999999 by value, not by length: "000004" is 4, while "1000000" is too
// large. A '-' before digits makes a number below one, but a lone '-', a leading '+', a space or a
// trailing letter makes the text no number. Digits past 64 bits must still come back as too large,
// not wrapped round to a smaller count.
TEST(CliOptions, ParseJobsTellsNotANumberFromTooLarge) {
  using cli::JobsText;
  const struct {
    const char* text;
    JobsText result;
    size_t jobs;
  } cases[] = {
      {"1", JobsText::kValid, 1},
      {"8", JobsText::kValid, 8},
      {"000004", JobsText::kValid, 4},
      {"999999", JobsText::kValid, 999999},
      {"1000000", JobsText::kTooLarge, 0},
      {"99999999999", JobsText::kTooLarge, 0},
      {"99999999999999999999999999", JobsText::kTooLarge, 0},  // past 64 bits
      {"0", JobsText::kBelowOne, 0},
      {"000000", JobsText::kBelowOne, 0},
      {"-1", JobsText::kBelowOne, 0},
      {"", JobsText::kNotANumber, 0},
      {"-", JobsText::kNotANumber, 0},
      {"+1", JobsText::kNotANumber, 0},
      {" 1", JobsText::kNotANumber, 0},
      {"1 ", JobsText::kNotANumber, 0},
      {"2x", JobsText::kNotANumber, 0},
      {"abc", JobsText::kNotANumber, 0},
      {"0x10", JobsText::kNotANumber, 0},
  };
  for (const auto& c : cases) {
    // 77 is no row's answer, so it shows whether ParseJobs wrote to jobs. It may do so only on
    // success: "8" leaves 8 there, "0" and "2x" leave 77.
    size_t jobs = 77;
    EXPECT_EQ(cli::ParseJobs(c.text, &jobs), c.result) << "'" << c.text << "'";
    EXPECT_EQ(jobs, c.result == JobsText::kValid ? c.jobs : 77u) << "'" << c.text << "'";
  }
}

// One command line, without the program's name, and what ParseOptions must make of it. Rows fill
// these fields by position, so a field put in the middle would shift the values after it.
struct OptionsCase {
  std::vector<std::string> args;
  Action action;
  std::vector<std::string> files;
  std::string directory;
  size_t jobs;
  bool verbose;
  // Compared in every row: empty means that parsing must raise no complaint.
  std::string usageError;
  // Last and defaulted, so rows that don't expect it can leave it out.
  bool quiet = false;
};

// The brackets keep the bounds of each argument visible in a failure message, even of an empty
// one: {"-o", "", "a"} gives "[-o][][a]".
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// Options and file names may be mixed until "--", after which "-o" is a file name. Help and
// version end the parsing where they stand, so "--frobnicate" after -h draws no complaint.
TEST(CliOptions, EachFormOfTheCommandLine) {
  // Passed in, so the expected counts don't depend on the machine. Without -j the jobs are the
  // smaller of this and the number of files: five files give 4, two give 2.
  const size_t cpus = 4;
  // "--vers" fits only version and "--verb" only verbose, but "--ver" fits both and is refused. An
  // option that needs a value takes what follows, whatever it looks like: in "-o -v a" the
  // directory is "-v" and verbose stays false. A missing value is reported under the full long
  // name, so "--out" at the end becomes '--output-dir'.
  const OptionsCase cases[] = {
      {{}, Action::kEmbossSample, {}, "", 0, false, ""},
      {{"-q"}, Action::kEmbossSample, {}, "", 0, false, "", true},
      {{"a.bmp", "b.bmp"}, Action::kEmbossOne, {"a.bmp", "b.bmp"}, "", 0, false, ""},
      {{"-", "-"}, Action::kEmbossOne, {"-", "-"}, "", 0, false, ""},
      {{"a.bmp", "-q", "b.bmp"}, Action::kEmbossOne, {"a.bmp", "b.bmp"}, "", 0, false, "", true},
      {{"--qu", "a", "b"}, Action::kEmbossOne, {"a", "b"}, "", 0, false, "", true},
      {{"--", "-o", "x"}, Action::kEmbossOne, {"-o", "x"}, "", 0, false, ""},
      {{"--help"}, Action::kShowHelp, {}, "", 0, false, ""},
      {{"--he"}, Action::kShowHelp, {}, "", 0, false, ""},
      {{"a.bmp", "-h", "--frobnicate"}, Action::kShowHelp, {"a.bmp"}, "", 0, false, ""},
      {{"-qh"}, Action::kShowHelp, {}, "", 0, false, ""},
      {{"-V"}, Action::kShowVersion, {}, "", 0, false, ""},
      {{"--version", "x"}, Action::kShowVersion, {}, "", 0, false, ""},
      {{"--vers"}, Action::kShowVersion, {}, "", 0, false, ""},
      {{"-o", "out", "a", "b", "c", "d", "e"}, Action::kEmbossMany, {"a", "b", "c", "d", "e"},
       "out", cpus, false, ""},
      {{"-o", "out", "a", "b"}, Action::kEmbossMany, {"a", "b"}, "out", 2, false, ""},
      {{"-oout", "-j3", "-v", "a", "b", "c", "d"}, Action::kEmbossMany, {"a", "b", "c", "d"},
       "out", 3, true, ""},
      {{"--output-dir=out", "--jobs=2", "--verbose", "a", "b", "c"}, Action::kEmbossMany,
       {"a", "b", "c"}, "out", 2, true, ""},
      {{"--output-dir", "out", "--jobs", "1", "a"}, Action::kEmbossMany, {"a"}, "out", 1, false,
       ""},
      // Bundled short options: the one that takes a value takes the rest,
      // or the next argument.
      {{"-vo", "out", "a", "b"}, Action::kEmbossMany, {"a", "b"}, "out", 2, true, ""},
      {{"-vj", "2", "-o", "out", "a", "b", "c"}, Action::kEmbossMany, {"a", "b", "c"}, "out", 2,
       true, ""},
      {{"-j2o", "-o", "out", "a", "b"}, Action::kRefuse, {}, "", 0, false,
       "'-j 2o': the number of jobs is not a number"},
      {{"-qoout", "a"}, Action::kEmbossMany, {"a"}, "out", 1, false, "", true},
      {{"-o", "-v", "a"}, Action::kEmbossMany, {"a"}, "-v", 1, false, ""},
      // Unique prefixes of long options; '=' or the next argument.
      {{"--out=out", "--j", "2", "--verb", "a", "b", "c"}, Action::kEmbossMany, {"a", "b", "c"},
       "out", 2, true, ""},
      {{"--o", "out", "a"}, Action::kEmbossMany, {"a"}, "out", 1, false, ""},
      {{"--output-dir=", "a"}, Action::kRefuse, {}, "", 0, false, "-o needs a directory"},
      {{"a"}, Action::kRefuse, {}, "", 0, false, "missing the output file after 'a'"},
      {{"a", "b", "c"}, Action::kRefuse, {}, "", 0, false,
       "too many files (to emboss several, use -o DIR)"},
      {{"--frobnicate", "a", "b"}, Action::kRefuse, {}, "", 0, false,
       "unknown option '--frobnicate'"},
      {{"-x", "a", "b"}, Action::kRefuse, {}, "", 0, false, "unknown option '-x'"},
      {{"-vx", "a", "b"}, Action::kRefuse, {}, "", 0, false, "unknown option '-x'"},
      {{"--ver", "a", "b"}, Action::kRefuse, {}, "", 0, false,
       "option '--ver' is ambiguous (it could be --verbose or --version)"},
      {{"--help=yes"}, Action::kRefuse, {}, "", 0, false, "option '--help' takes no value"},
      {{"-o"}, Action::kRefuse, {}, "", 0, false, "option '-o' needs a directory"},
      {{"a", "--out"}, Action::kRefuse, {}, "", 0, false,
       "option '--output-dir' needs a directory"},
      {{"-o", "out", "-j"}, Action::kRefuse, {}, "", 0, false, "option '-j' needs a number"},
      {{"-o", "out"}, Action::kRefuse, {}, "", 0, false, "-o DIR needs at least one input file"},
      {{"-o", "", "a"}, Action::kRefuse, {}, "", 0, false, "-o needs a directory"},
      {{"-o", "out", "-j", "0", "a"}, Action::kRefuse, {}, "", 0, false,
       "'-j 0': the number of jobs must be 1 or more"},
      {{"-o", "out", "-j", "abc", "a"}, Action::kRefuse, {}, "", 0, false,
       "'-j abc': the number of jobs is not a number"},
      {{"-o", "out", "--jobs=99999999999", "a"}, Action::kRefuse, {}, "", 0, false,
       "'--jobs 99999999999': the number of jobs is too large (the most is 999999)"},
      {{"-j", "2", "a", "b"}, Action::kRefuse, {}, "", 0, false, "-j goes with -o DIR"},
      {{"-v", "a", "b"}, Action::kRefuse, {}, "", 0, false, "-v goes with -o DIR"},
      {{"-qv", "-o", "out", "a"}, Action::kRefuse, {}, "", 0, false,
       "-q and -v can't go together"},
      {{"-o", "out", "a", "-"}, Action::kRefuse, {}, "", 0, false,
       "'-' can't be an input with -o; give file names"},
  };
  for (const OptionsCase& c : cases) {
    const cli::Options options = cli::ParseOptions(c.args, cpus);
    const std::string what = Joined(c.args);
    EXPECT_EQ(options.action, c.action) << what;
    EXPECT_EQ(options.usageError, c.usageError) << what;
    // For these actions only the action and the message are checked; the files, directory and
    // flags in their rows are not compared.
    if (c.action == Action::kRefuse || c.action == Action::kShowHelp ||
        c.action == Action::kShowVersion)
      continue;
    EXPECT_EQ(options.files, c.files) << what;
    EXPECT_EQ(options.directory, c.directory) << what;
    EXPECT_EQ(options.verbose, c.verbose) << what;
    EXPECT_EQ(options.quiet, c.quiet) << what;
    // The other rows carry 0 jobs as a filler, since the count matters only with -o DIR.
    if (c.action == Action::kEmbossMany) {
      EXPECT_EQ(options.jobs, c.jobs) << what;
    }
  }
}

}  // namespace

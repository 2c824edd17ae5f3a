// The program's command line: the job count and what each form of the
// arguments asks for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrovin/options.h"

namespace {

namespace cli = kestrovin_cli;
using cli::Action;

TEST(CliOptions, ParseJobsTakesOneToSixDigits) {
  const struct {
    const char* text;
    bool valid;
    size_t jobs;
  } cases[] = {
      {"1", true, 1},           {"8", true, 8},       {"999999", true, 999999},
      {"000004", true, 4},      {"1000000", false, 0}, {"0", false, 0},
      {"000000", false, 0},     {"", false, 0},       {"-1", false, 0},
      {"+1", false, 0},         {" 1", false, 0},     {"1 ", false, 0},
      {"2x", false, 0},         {"abc", false, 0},    {"99999999999", false, 0},
  };
  for (const auto& c : cases) {
    size_t jobs = 77;
    EXPECT_EQ(cli::ParseJobs(c.text, &jobs), c.valid) << "'" << c.text << "'";
    EXPECT_EQ(jobs, c.valid ? c.jobs : 77u) << "'" << c.text << "'";
  }
}

struct OptionsCase {
  std::vector<std::string> args;
  Action action;
  std::vector<std::string> files;
  std::string directory;
  size_t jobs;
  bool verbose;
  std::string usageError;
};

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(CliOptions, EachFormOfTheCommandLine) {
  const size_t cpus = 4;
  const OptionsCase cases[] = {
      {{}, Action::kEmbossSample, {}, "", 0, false, ""},
      {{"a.bmp", "b.bmp"}, Action::kEmbossOne, {"a.bmp", "b.bmp"}, "", 0, false, ""},
      {{"-", "-"}, Action::kEmbossOne, {"-", "-"}, "", 0, false, ""},
      {{"--", "-o", "x"}, Action::kEmbossOne, {"-o", "x"}, "", 0, false, ""},
      {{"--help"}, Action::kShowHelp, {}, "", 0, false, ""},
      {{"a.bmp", "-h", "--frobnicate"}, Action::kShowHelp, {"a.bmp"}, "", 0, false, ""},
      {{"-V"}, Action::kShowVersion, {}, "", 0, false, ""},
      {{"--version", "x"}, Action::kShowVersion, {}, "", 0, false, ""},
      {{"-o", "out", "a", "b", "c", "d", "e"}, Action::kEmbossMany, {"a", "b", "c", "d", "e"},
       "out", cpus, false, ""},
      {{"-o", "out", "a", "b"}, Action::kEmbossMany, {"a", "b"}, "out", 2, false, ""},
      {{"-oout", "-j3", "-v", "a", "b", "c", "d"}, Action::kEmbossMany, {"a", "b", "c", "d"},
       "out", 3, true, ""},
      {{"--output-dir=out", "--jobs=2", "--verbose", "a", "b", "c"}, Action::kEmbossMany,
       {"a", "b", "c"}, "out", 2, true, ""},
      {{"--output-dir", "out", "--jobs", "1", "a"}, Action::kEmbossMany, {"a"}, "out", 1, false,
       ""},
      {{"-v", "a", "b"}, Action::kEmbossOne, {"a", "b"}, "", 0, true, ""},
      {{"a"}, Action::kRefuse, {}, "", 0, false, "missing the output file after 'a'"},
      {{"a", "b", "c"}, Action::kRefuse, {}, "", 0, false,
       "too many files (to emboss several, use -o DIR)"},
      {{"--frobnicate", "a", "b"}, Action::kRefuse, {}, "", 0, false,
       "unknown option '--frobnicate'"},
      {{"-vo", "out", "a"}, Action::kRefuse, {}, "", 0, false, "unknown option '-vo'"},
      {{"-o"}, Action::kRefuse, {}, "", 0, false, "option '-o' needs a directory"},
      {{"-o", "out", "-j"}, Action::kRefuse, {}, "", 0, false, "option '-j' needs a number"},
      {{"-o", "out"}, Action::kRefuse, {}, "", 0, false, "-o DIR needs at least one input file"},
      {{"-o", "", "a"}, Action::kRefuse, {}, "", 0, false, "-o needs a directory"},
      {{"-o", "out", "-j", "0", "a"}, Action::kRefuse, {}, "", 0, false,
       "'-j 0': the number of jobs must be 1 or more"},
      {{"-o", "out", "-j", "abc", "a"}, Action::kRefuse, {}, "", 0, false,
       "'-j abc': the number of jobs must be 1 or more"},
      {{"-j", "2", "a", "b"}, Action::kRefuse, {}, "", 0, false, "-j goes with -o DIR"},
      {{"-o", "out", "a", "-"}, Action::kRefuse, {}, "", 0, false,
       "'-' can't be an input with -o; give file names"},
  };
  for (const OptionsCase& c : cases) {
    const cli::Options options = cli::ParseOptions(c.args, cpus);
    const std::string what = Joined(c.args);
    EXPECT_EQ(options.action, c.action) << what;
    EXPECT_EQ(options.usageError, c.usageError) << what;
    if (c.action == Action::kRefuse || c.action == Action::kShowHelp ||
        c.action == Action::kShowVersion)
      continue;
    EXPECT_EQ(options.files, c.files) << what;
    EXPECT_EQ(options.directory, c.directory) << what;
    EXPECT_EQ(options.verbose, c.verbose) << what;
    if (c.action == Action::kEmbossMany) {
      EXPECT_EQ(options.jobs, c.jobs) << what;
    }
  }
}

}  // namespace

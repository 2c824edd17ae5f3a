// The batch's jobs: each input's output in the directory, and the inputs
// refused before any call (a name that is not UTF-8 or names no file, a
// second input of the same name, an input that is its own output).
#include <errno.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrovin/batch.h"
#include "kestrovin/paths.h"
#include "test_support.h"

namespace {

namespace cli = kestrovin_cli;
using kestrovin_test::Bytes;
using kestrovin_test::TempDir;
using kestrovin_test::WriteFile;

// The job of one input, alone in the batch.
cli::Job OnlyJob(const std::string& directory, const std::string& input) {
  const std::vector<cli::Job> jobs = cli::PrepareJobs(directory, {input});
  EXPECT_EQ(jobs.size(), 1u);
  return jobs.empty() ? cli::Job() : jobs[0];
}

TEST(CliBatch, AnInputThatIsItsOwnOutputIsRefusedHoweverSpelled) {
  TempDir dir;
  std::filesystem::create_directory(cli::FsPath(dir.File("out")));
  std::filesystem::create_directory(cli::FsPath(dir.File("in")));
  WriteFile(dir.File("out/own.bmp"), Bytes{1, 2, 3});
  WriteFile(dir.File("in/own.bmp"), Bytes{1, 2, 3});
  const std::string out = dir.File("out");
  struct Case {
    std::string directory, input;
    bool refused;
  };
  std::vector<Case> cases = {
      {out, dir.File("out/own.bmp"), true},
      {out + "/", dir.File("out/own.bmp"), true},
      {out, dir.File("out/./own.bmp"), true},
      {out, dir.File("in/../out/own.bmp"), true},
      {dir.File("in/../out"), dir.File("out/own.bmp"), true},
      // Another file of the same name: its output replaces out/own.bmp.
      {out, dir.File("in/own.bmp"), false},
  };
  if (std::filesystem::path::preferred_separator == '\\')
    cases.push_back({out, dir.path() + "\\out\\own.bmp", true});
  for (const Case& c : cases) {
    const cli::Job job = OnlyJob(c.directory, c.input);
    EXPECT_EQ(job.output, cli::JoinPath(c.directory, "own.bmp")) << c.input;
    const std::string refusal =
        c.refused ? "'" + c.input + "': not embossed: it is its own output in '" + c.directory + "'"
                  : "";
    EXPECT_EQ(job.refusal, refusal) << c.directory << " <- " << c.input;
  }
}

TEST(CliBatch, InputsRefusedBeforeAnyCall) {
  TempDir dir;
  std::filesystem::create_directory(cli::FsPath(dir.File("in")));
  std::filesystem::create_directory(cli::FsPath(dir.File("out")));
  std::filesystem::create_directory(cli::FsPath(dir.File("out/sub")));
  WriteFile(dir.File("in/a.bmp"), Bytes{1});
  const std::string out = dir.File("out");
  const std::string isADirectory = std::strerror(EISDIR);
  const struct {
    std::string input, refusal;
  } cases[] = {
      {dir.File("in/a.bmp"), ""},
      {dir.File("missing.bmp"), ""},  // the call fails, and then says why
      {"", "'' names no file"},
      {dir.File("missing/.."), "'" + dir.File("missing/..") + "' names no file"},
      {dir.File("in"), "cannot open '" + dir.File("in") + "': " + isADirectory},
      {dir.File("in/"), "cannot open '" + dir.File("in/") + "': " + isADirectory},
      {".", "'.' names no file"},
      // Missing, but found only by the call, which is not made: its output
      // is a directory.
      {dir.File("sub"), "cannot create '" + cli::JoinPath(out, "sub") + "': " + isADirectory},
      {"bad\xFF.bmp", "cannot open 'bad\xFF.bmp': the name is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(OnlyJob(out, c.input).refusal, c.refusal) << c.input;
  // A directory as input whose output is a directory too: the input's case
  // comes first.
  std::filesystem::create_directory(cli::FsPath(dir.File("out/in")));
  EXPECT_EQ(OnlyJob(out, dir.File("in")).refusal,
            "cannot open '" + dir.File("in") + "': " + isADirectory);
}

TEST(CliBatch, TheFirstInputOfANameOwnsItsOutput) {
  const std::vector<cli::Job> jobs =
      cli::PrepareJobs("out", {"in/a.bmp", "other/a.bmp", "in/b.bmp", "third/a.bmp", "."});
  ASSERT_EQ(jobs.size(), 5u);
  const std::string outA = cli::JoinPath("out", "a.bmp");
  EXPECT_EQ(jobs[0].output, outA);
  EXPECT_EQ(jobs[0].refusal, "");
  EXPECT_EQ(jobs[1].refusal,
            "'other/a.bmp': not embossed: '" + outA + "' is already the output of 'in/a.bmp'");
  EXPECT_EQ(jobs[2].output, cli::JoinPath("out", "b.bmp"));
  EXPECT_EQ(jobs[2].refusal, "");
  EXPECT_EQ(jobs[3].refusal,
            "'third/a.bmp': not embossed: '" + outA + "' is already the output of 'in/a.bmp'");
  EXPECT_EQ(jobs[4].refusal, "'.' names no file");
}

TEST(CliBatch, EachJobCarriesItsInputsSize) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), Bytes(1000, 7));
  const std::vector<cli::Job> jobs =
      cli::PrepareJobs(dir.File("out"), {dir.File("a.bmp"), dir.File("missing.bmp")});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].bytes, 1000.0);
  EXPECT_EQ(jobs[1].bytes, 0.0);
}

// Examined in several threads, a long list gets the refusals one thread
// gives it, the first of a name owning its output across the threads'
// shares: a later input of that name, an input refused for itself (so a
// later one of its name owns the output), an input that is its own output.
TEST(CliBatch, InputsExaminedInThreadsAreRefusedAsInOne) {
  TempDir dir;
  for (const char* folder : {"in", "other", "other/f7.bmp", "out"})
    std::filesystem::create_directory(cli::FsPath(dir.File(folder)));
  const std::string out = dir.File("out");
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bmp";
    WriteFile(dir.File("in/" + name), Bytes(static_cast<size_t>(i % 7 + 1), 1));
    inputs.push_back(dir.File((i % 5 == 0 ? "missing/" : "in/") + name));
  }
  WriteFile(dir.File("out/own.bmp"), Bytes{1});
  WriteFile(dir.File("other/f3.bmp"), Bytes{1});
  inputs[390] = dir.File("other/f3.bmp");  // f3.bmp is in/f3.bmp's output
  inputs[7] = dir.File("other/f7.bmp");    // a directory
  inputs[395] = dir.File("in/f7.bmp");     // so this one owns f7.bmp
  inputs[200] = dir.File("out/own.bmp");
  const std::vector<cli::Job> alone = cli::PrepareJobs(out, inputs);
  ASSERT_EQ(alone.size(), inputs.size());
  EXPECT_EQ(alone[390].refusal, "'" + inputs[390] + "': not embossed: '" +
                                    cli::JoinPath(out, "f3.bmp") + "' is already the output of '" +
                                    inputs[3] + "'");
  EXPECT_EQ(alone[200].refusal,
            "'" + inputs[200] + "': not embossed: it is its own output in '" + out + "'");
  EXPECT_EQ(alone[7].refusal, "cannot open '" + inputs[7] + "': " + std::strerror(EISDIR));
  EXPECT_EQ(alone[395].refusal, "");
  EXPECT_EQ(alone[395].output, cli::JoinPath(out, "f7.bmp"));
  EXPECT_EQ(alone[395].bytes, 1.0);  // in/f7.bmp, 7 % 7 + 1 bytes
  for (const size_t threads : {2u, 3u, 8u, 15u}) {
    const std::vector<cli::Job> jobs = cli::PrepareJobs(out, inputs, threads);
    ASSERT_EQ(jobs.size(), alone.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(jobs[i].input, alone[i].input) << threads << " threads, input " << i;
      EXPECT_EQ(jobs[i].output, alone[i].output) << threads << " threads, input " << i;
      EXPECT_EQ(jobs[i].refusal, alone[i].refusal) << threads << " threads, input " << i;
      EXPECT_EQ(jobs[i].bytes, alone[i].bytes) << threads << " threads, input " << i;
    }
  }
}

}  // namespace

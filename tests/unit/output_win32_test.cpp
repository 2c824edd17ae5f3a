// Writing the output on Windows: a temporary file in the output's directory
// replaces the output only when complete, and whatever stops it leaves the
// old file as it was and no temporary file behind.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

const char kLoaded[] =
    "Input image: 3x2 pixels\nInput image loaded successfully\nApplying emboss filter...\n";

TEST(WindowsOutput, ReplacesAFileThroughEitherSeparator) {
  TempDir dir;
  ASSERT_TRUE(CreateDirectoryA(dir.File("sub").c_str(), nullptr));
  const Image image = PatternImage(3, 2);
  WriteFile(dir.File("in.bmp"), EncodeBmp(image));
  for (const std::string& output : {dir.File("sub\\out.bmp"), dir.File("sub/out.bmp")}) {
    SCOPED_TRACE(output);
    WriteFile(dir.File("sub/out.bmp"), Bytes(10, 1));
    const CallResult r = CallKestrovin(dir.File("in.bmp"), output);
    EXPECT_EQ(r.status, KESTROVIN_OK);
    EXPECT_EQ(ReadFile(dir.File("sub/out.bmp")), EncodeBmp(EmbossOracle(image)));
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "sub"}));
  }
}

TEST(WindowsOutput, RefusedOutputsAreLeftAsTheyWere) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(3, 2)));
  const Bytes old(10, 1);
  WriteFile(dir.File("read-only.bmp"), old);
  ASSERT_TRUE(SetFileAttributesA(dir.File("read-only.bmp").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryA(dir.File("folder").c_str(), nullptr));

  for (const char* name : {"read-only.bmp", "folder"}) {
    SCOPED_TRACE(name);
    const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File(name));
    EXPECT_EQ(r.status, KESTROVIN_FAILED);
    EXPECT_EQ(r.out, kLoaded);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"folder", "in.bmp", "read-only.bmp"}));
  }
  EXPECT_EQ(ReadFile(dir.File("read-only.bmp")), old);
  SetFileAttributesA(dir.File("read-only.bmp").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another program holds the output open without letting it be replaced:
// the image is written, the replacement fails, the old file stays.
TEST(WindowsOutput, FailedReplacementKeepsTheOldFile) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(3, 2)));
  const Bytes old(10, 1);
  WriteFile(dir.File("out.bmp"), old);
  HANDLE holder = CreateFileA(dir.File("out.bmp").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const CallResult r = CallKestrovin(dir.File("in.bmp"), dir.File("out.bmp"));
  CloseHandle(holder);
  EXPECT_EQ(r.status, KESTROVIN_FAILED);
  EXPECT_EQ(r.out, std::string(kLoaded) + "Error: Cannot write output file\n");
  EXPECT_EQ(ReadFile(dir.File("out.bmp")), old);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
}

TEST(WindowsOutput, DeviceIsWrittenInPlace) {
  TempDir dir;
  WriteFile(dir.File("in.bmp"), EncodeBmp(PatternImage(3, 2)));
  const CallResult r = CallKestrovin(dir.File("in.bmp"), "NUL");
  EXPECT_EQ(r.status, KESTROVIN_OK);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.bmp"});
}

}  // namespace
}  // namespace kestrovin_test

// Writing the output on Windows: a temporary file in the output's directory
// replaces the output only when complete, and whatever stops it leaves the
// old file as it was and no temporary file behind.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "io/output_file.h"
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

// The temporary file is marked for deletion while it is written: when its
// handle closes without a commit, as the system closes a dead process's
// handles, the file goes with it; the output stays as it was.
TEST(WindowsOutput, UncommittedFileGoesWithItsHandle) {
  const Bytes old(10, 1);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new output");
    TempDir dir;
    if (existing) WriteFile(dir.File("out.bmp"), old);
    const std::wstring out = Widen(dir.File("out.bmp"));
    kestrovin::OutputFile output;
    ASSERT_TRUE(kestrovin::OpenOutputFile(out.c_str(), &output));
    ASSERT_NE(output.tempPath, nullptr);
    const std::wstring temporary = output.tempPath;
    EXPECT_NE(GetFileAttributesW(temporary.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(_write(output.fd, "BM", 2), 2);
    _close(output.fd);
    output.fd = -1;
    EXPECT_EQ(GetFileAttributesW(temporary.c_str()), INVALID_FILE_ATTRIBUTES)
        << "the temporary file outlived its handle";
    kestrovin::DiscardOutputFile(&output);
    EXPECT_EQ(dir.Names(), existing ? std::vector<std::string>{"out.bmp"}
                                    : std::vector<std::string>{});
    if (existing) {
      EXPECT_EQ(ReadFile(dir.File("out.bmp")), old);
    }
  }
}

// The same for a process that is killed while it writes: a child holds an
// output open, half written, and is terminated; nothing is left beside the
// old file. The child is this program, running only the test below.
const wchar_t kChildVariable[] = L"KESTROVIN_TEST_HELD_OUTPUT";

TEST(WindowsOutput, HeldOpenUntilKilled) {
  wchar_t path[MAX_PATH];
  if (GetEnvironmentVariableW(kChildVariable, path, MAX_PATH) == 0)
    GTEST_SKIP() << "run by KilledWriterLeavesNothing";
  kestrovin::OutputFile output;
  if (!kestrovin::OpenOutputFile(path, &output)) _exit(3);
  const Bytes half(5000, 0x42);
  if (_write(output.fd, half.data(), unsigned(half.size())) != int(half.size())) _exit(4);
  const std::wstring ready = std::wstring(path) + L".ready";
  CloseHandle(CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  Sleep(INFINITE);
}

TEST(WindowsOutput, KilledWriterLeavesNothing) {
  wchar_t program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  const Bytes old(10, 1);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new output");
    TempDir dir;
    if (existing) WriteFile(dir.File("out.bmp"), old);
    const std::wstring out = Widen(dir.File("out.bmp"));
    std::wstring command = L"\"" + std::wstring(program) +
                           L"\" --gtest_filter=WindowsOutput.HeldOpenUntilKilled";
    SetEnvironmentVariableW(kChildVariable, out.c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableW(kChildVariable, nullptr);
    ASSERT_TRUE(started);
    const std::wstring ready = out + L".ready";
    DWORD exitCode = STILL_ACTIVE;
    for (int waited = 0; waited < 3000; ++waited) {  // up to 30 s
      if (GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES) break;
      if (GetExitCodeProcess(child.hProcess, &exitCode) && exitCode != STILL_ACTIVE) break;
      Sleep(10);
    }
    EXPECT_EQ(exitCode, DWORD(STILL_ACTIVE)) << "the child ended before it was killed";
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, 30000);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    DeleteFileW(ready.c_str());
    EXPECT_EQ(dir.Names(), existing ? std::vector<std::string>{"out.bmp"}
                                    : std::vector<std::string>{})
        << "the killed writer left a file";
    if (existing) {
      EXPECT_EQ(ReadFile(dir.File("out.bmp")), old);
    }
  }
}

}  // namespace
}  // namespace kestrovin_test

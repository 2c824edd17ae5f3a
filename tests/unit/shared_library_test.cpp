// The built shared library loaded by name, as callers use it, from a process
// that never set a locale.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

#if defined(_WIN32)
// The DLL sits beside the test program, where LoadLibrary looks first.
TEST(SharedLibrary, ExportsKestrovinAtOrdinalOne) {
  HMODULE library = LoadLibraryW(L"kestrovin.dll");
  ASSERT_NE(library, nullptr) << GetLastError();
  FARPROC byName = GetProcAddress(library, "Kestrovin");
  EXPECT_NE(byName, nullptr);
  // MAKEINTRESOURCEA packs the number into the pointer argument, so this looks up ordinal 1 rather
  // than a name; getting the same address proves that both lead to one export.
  EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(1)), byName);
  EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(2)), nullptr);
  EXPECT_EQ(GetProcAddress(library, "EmbossRows"), nullptr);
  FreeLibrary(library);
}
#endif

TEST(SharedLibrary, LoadsByNameAndEmbossesNonAsciiPath) {
#if defined(_WIN32)
  HMODULE library = LoadLibraryW(L"kestrovin.dll");
  ASSERT_NE(library, nullptr) << GetLastError();
  // The step through void (*)() keeps compilers that warn about casts between unlike function
  // types quiet.
  auto call = reinterpret_cast<EmbossCall>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "Kestrovin")));
  ASSERT_NE(call, nullptr);
#else
  // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails at the load
  // instead of inside the call.
  void* library = dlopen(KESTROVIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto call = reinterpret_cast<EmbossCall>(dlsym(library, "Kestrovin"));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(dlsym(library, "EmbossRows"), nullptr);
#endif

  TempDir dir;
  // The escapes are UTF-8 bytes: C3 A9 is one two-byte character, E6 97 A5 and E6 9C AC are
  // three-byte ones. A hex escape swallows every hex digit after it, so the character that follows
  // one must not be a digit or a letter from a to f.
  const std::string input = dir.File("r\xC3\xA9sum\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.bmp");
  const Image image = PatternImage(5, 4);
  WriteFile(input, EncodeBmp(image));
  const std::wstring in = Widen(input);
  const std::wstring out = Widen(dir.File("\xC3\xA9mboss\xC3\xA9.bmp"));
  const CallResult r = CaptureCall(call, in.c_str(), out.c_str());
  EXPECT_EQ(r.status, KESTROVIN_OK);
  EXPECT_EQ(r.out,
            "Input image: 5x4 pixels\nInput image loaded successfully\n"
            "Applying emboss filter...\n");
  EXPECT_EQ(ReadFile(dir.File("\xC3\xA9mboss\xC3\xA9.bmp")), EncodeBmp(EmbossOracle(image)));
#if defined(_WIN32)
  FreeLibrary(library);
#else
  dlclose(library);
#endif
}

}  // namespace
}  // namespace kestrovin_test

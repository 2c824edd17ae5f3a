// The built shared library loaded by name, as callers use it, from a process
// that never set a locale.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

TEST(SharedLibrary, LoadsByNameAndEmbossesNonAsciiPath) {
  // RTLD_NOW binds every undefined symbol here, so a missing one fails the load rather than a
  // later call.
  void* library = dlopen(KESTROVIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto call = reinterpret_cast<EmbossCall>(dlsym(library, "Kestrovin"));
  ASSERT_NE(call, nullptr);
  // A null result means the name isn't exported from the library.
  EXPECT_EQ(dlsym(library, "EmbossRows"), nullptr);

  TempDir dir;
  // Spelled as UTF-8 bytes, with two-byte and three-byte characters.
  const std::string input = dir.File("r\xC3\xA9sum\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.bmp");
  // Five pixels take 15 bytes, so each row carries one padding byte to 16.
  const Image image = PatternImage(5, 4);
  WriteFile(input, EncodeBmp(image));
  const std::wstring in = Widen(input);
  const std::wstring out = Widen(dir.File("\xC3\xA9mboss\xC3\xA9.bmp"));
  const CallResult r = CaptureCall(call, in.c_str(), out.c_str());
  EXPECT_EQ(r.status, KESTROVIN_OK);
  EXPECT_EQ(r.out,
            "Input image: 5x4 pixels\nInput image loaded successfully\n"
            "Applying emboss filter...\n");
  // Reading back by the narrow name shows the wide path became these same bytes.
  EXPECT_EQ(ReadFile(dir.File("\xC3\xA9mboss\xC3\xA9.bmp")), EncodeBmp(EmbossOracle(image)));
  dlclose(library);
}

}  // namespace
}  // namespace kestrovin_test

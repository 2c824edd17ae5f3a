// The public BMP suite (its g/ good, q/ questionable, b/ bad and x/ related
// files), kept in tests/data/bmpsuite/ and read from the folder named by the
// environment variable KESTROVIN_BMPSUITE_DIR or else by the CMake cache
// variable of that name (tests/data/bmpsuite by default).
// Every file: no crash, no leak, at most one line of error. The pixels of the
// files that are embossed are checked by bmpsuite_test.py with Pillow.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "heap_control.h"
#include "kestrovin.h"
#include "test_support.h"

namespace kestrovin_test {
namespace {

std::string SuiteDirectory() {
  const char* fromEnvironment = getenv("KESTROVIN_BMPSUITE_DIR");
  return fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment
                                                                  : KESTROVIN_BMPSUITE_DIR;
}

// "g/rgb24.bmp" and the like, sorted.
std::vector<std::string> SuiteFiles(const std::string& root) {
  std::vector<std::string> files;
  for (const char* folder : {"g", "q", "b", "x"}) {
    DIR* dir = opendir((root + "/" + folder).c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0)
        files.push_back(std::string(folder) + "/" + name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

size_t ErrorLines(const std::string& out) {
  size_t count = 0;
  for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
    count += out.compare(at, 7, "Error: ") == 0;
    if (out.find('\n', at) == std::string::npos) break;
  }
  return count;
}

TEST(BmpSuite, EveryFileIsEmbossedOrRejectedWithOneLine) {
  const std::string root = SuiteDirectory();
  const std::vector<std::string> files = SuiteFiles(root);
  // The suite ships with the sources, so a missing one is a broken checkout
  // or a wrong KESTROVIN_BMPSUITE_DIR, never a reason to pass.
  ASSERT_FALSE(files.empty()) << "the public BMP suite is not at " << root
                              << "; KESTROVIN_BMPSUITE_DIR (environment or CMake cache) names it";

  // The suite's uncompressed 24-bit files that hold all their rows, as its
  // README lists them; every other file is one the library must refuse.
  const std::set<std::string> embossed = {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp",
                                          "q/rgb24lprof.bmp"};
  size_t accepted = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TempDir dir;
    const CallResult r = CallKestrovin(root + "/" + name, dir.File("out.bmp"));
    EXPECT_LE(ErrorLines(r.out), 1u) << r.out;
    if (embossed.count(name) != 0) {
      ++accepted;
      EXPECT_EQ(r.status, KESTROVIN_OK) << r.out;
      EXPECT_EQ(ErrorLines(r.out), 0u) << r.out;
      EXPECT_TRUE(FileExists(dir.File("out.bmp")));
    } else if (name == "b/reallybig.bmp") {
      // It claims 3 000 000 x 2 000 000 pixels in 24 KB: refused before any
      // memory is asked for the image.
      EXPECT_EQ(r.status, KESTROVIN_FAILED);
      EXPECT_EQ(r.out,
                "Input image: 3000000x2000000 pixels\n"
                "Error: Cannot read pixel data at row 1999999\n");
      if (HeapControlAvailable()) {
        EXPECT_LT(r.heapRequested, 64 * 1024);
      }
    } else {
      EXPECT_EQ(r.status, KESTROVIN_FAILED) << r.out;
      EXPECT_EQ(ErrorLines(r.out), 1u) << r.out;
      EXPECT_EQ(r.out.rfind("Error: "), r.out.find("Error: ")) << "the error is not the last line";
      EXPECT_FALSE(FileExists(dir.File("out.bmp")));
    }
  }
  EXPECT_EQ(accepted, embossed.size()) << "a file the suite should hold is missing";
  printf("  %zu suite files, %zu embossed\n", files.size(), accepted);
}

}  // namespace
}  // namespace kestrovin_test

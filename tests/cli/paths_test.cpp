// The program's paths: the strict UTF-8 decoder, the wide strings the
// library is given, names and directories, and file identity.
#include <errno.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "kestrovin/paths.h"
#include "test_support.h"

namespace {

namespace cli = kestrovin_cli;
using kestrovin_test::Bytes;
using kestrovin_test::TempDir;
using kestrovin_test::WriteFile;
namespace fs = std::filesystem;

// The bytes of many cases can't be printed, so what names the case in a failure message. decoded
// is compared only for valid input.
struct Utf8Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::u32string decoded;
};

// The cases sit at the edges of what UTF-8 allows. F4 8F BF BF is U+10FFFF, and the next sequence,
// F4 90 80 80, would be 0x110000. C1 BF would be 0x7F, which fits in one byte, so it is overlong.
// ED A0 80 would be 0xD800, the first surrogate.
TEST(CliPaths, DecodeUtf8AcceptsUtf8AndRejectsEverythingElse) {
  // A hex escape takes every hex digit after it, so "a\x80" and "b" must stay separate literals;
  // joined, the b would become part of the escape.
  const Utf8Case cases[] = {
      {"empty", "", true, U""},
      {"ASCII", "in/a.bmp", true, U"in/a.bmp"},
      {"two bytes", "\xC3\xA9", true, U"\u00E9"},
      {"three bytes", "\xE6\x97\xA5", true, U"\u65E5"},
      {"four bytes", "\xF0\x9F\x98\x80", true, U"\U0001F600"},
      {"the last code point", "\xF4\x8F\xBF\xBF", true, U"\U0010FFFF"},
      {"just below the surrogates", "\xED\x9F\xBF", true, U"\uD7FF"},
      {"just above the surrogates", "\xEE\x80\x80", true, U"\uE000"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, U""},
      {"lead byte F5", "\xF5\x80\x80\x80", false, U""},
      {"byte FF", "a\xFF", false, U""},
      {"overlong NUL", "\xC0\x80", false, U""},
      {"overlong two bytes", "\xC1\xBF", false, U""},
      {"overlong three bytes", "\xE0\x80\x80", false, U""},
      {"overlong four bytes", "\xF0\x80\x80\x80", false, U""},
      {"a lone high surrogate", "\xED\xA0\x80", false, U""},
      {"a lone low surrogate", "\xED\xBF\xBF", false, U""},
      {"a surrogate pair in CESU form", "\xED\xA0\xBD\xED\xB8\x80", false, U""},
      {"a stray continuation byte", "a\x80" "b", false, U""},
      {"cut after the lead byte", "a\xC3", false, U""},
      {"cut inside three bytes", "\xE6\x97", false, U""},
      {"a lead byte then ASCII", "\xC3(", false, U""},
  };
  for (const Utf8Case& c : cases) {
    // Starting with text in it shows that a successful decode replaces the old content; for the
    // empty input the result must be empty too.
    std::u32string decoded = U"left over";
    EXPECT_EQ(cli::DecodeUtf8(c.bytes, &decoded), c.valid) << c.what;
    if (c.valid) {
      EXPECT_EQ(decoded, c.decoded) << c.what;
    }
    EXPECT_EQ(cli::IsValidPath(c.bytes), c.valid) << c.what;
  }
}

TEST(CliPaths, WidePathIsUtf32OrUtf16AsWcharIs) {
  std::wstring wide;
  ASSERT_TRUE(cli::WidePath("a\xC3\xA9\xF0\x9F\x98\x80", &wide));
  std::wstring expected = L"a\u00E9";
  // With two-byte wchar_t, U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose top
  // ten bits, 0x3D, give D83D and whose low ten, 0x200, give DE00. A wider wchar_t holds it in one
  // unit.
  if (sizeof(wchar_t) == 2) {
    expected += static_cast<wchar_t>(0xD83D);
    expected += static_cast<wchar_t>(0xDE00);
  } else {
    expected += static_cast<wchar_t>(0x1F600);
  }
  EXPECT_EQ(wide, expected);
  EXPECT_FALSE(cli::WidePath("bad\xFF", &wide));
}

struct NameCase {
  std::string path;
  std::string base;
  std::string directory;  // in the generic form, '/' between names
};

// Trailing and doubled separators don't count, so "in/sub//" is "sub" in "in". A path with no
// directory part gives ".", and the root has an empty base name and itself as directory. "." and
// ".." are taken as plain names, not resolved.
TEST(CliPaths, BaseNameAndDirName) {
  const NameCase cases[] = {
      {"a.bmp", "a.bmp", "."},
      {"in/a.bmp", "a.bmp", "in"},
      {"in/sub/a.bmp", "a.bmp", "in/sub"},
      {"/a.bmp", "a.bmp", "/"},
      {"in/", "in", "."},
      {"in/sub//", "sub", "in"},
      {"in//a.bmp", "a.bmp", "in"},
      {"/", "", "/"},
      {".", ".", "."},
      {"in/..", "..", "in"},
      {"", "", "."},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(cli::BaseName(c.path), c.base) << c.path;
    // The generic form makes the comparison hold whichever separator DirName returns.
    EXPECT_EQ(cli::FsPath(cli::DirName(c.path)).generic_u8string(), c.directory) << c.path;
  }
}

// An empty directory adds no separator: "/a.bmp" would name a file in the root instead of a
// relative one.
TEST(CliPaths, JoinPathPutsOneSeparatorBetween) {
  const struct {
    std::string directory, name, joined;
  } cases[] = {
      {"out", "a.bmp", "out/a.bmp"},
      {"out/", "a.bmp", "out/a.bmp"},
      {"/", "a.bmp", "/a.bmp"},
      {"", "a.bmp", "a.bmp"},
      {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5.bmp", "\xC3\xA9t\xC3\xA9/\xE6\x97\xA5.bmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli::FsPath(cli::JoinPath(c.directory, c.name)).generic_u8string(), c.joined)
        << c.directory << " + " << c.name;
}

// A ".." cancels the name before it; in "bin/../../share/x" the first takes away "bin" and the
// second has nothing left to cancel, so it stays. Above the root it is dropped, and a path that
// cancels out entirely becomes "." rather than empty.
TEST(CliPaths, NormalizeRemovesDotsAndDotDots) {
  const struct {
    std::string path, normal;
  } cases[] = {
      {"/usr/bin/../share/kestrovin/sample.bmp", "/usr/share/kestrovin/sample.bmp"},
      {"/a/./b//c", "/a/b/c"},
      {"/a/b/..", "/a"},
      {"a/..", "."},
      {".", "."},
      {"bin/../../share/x", "../share/x"},
      {"../x", "../x"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::Normalize(c.path), c.normal) << c.path;
  // A drive letter keeps its place, and '\' reads as a separator, where the
  // system has them.
  if (fs::path("C:/").has_root_name()) {
    EXPECT_EQ(cli::Normalize("C:\\x\\bin\\..\\share\\s.bmp"), "C:/x/share/s.bmp");
  }
}

// a.bmp and b.bmp hold equal bytes, so comparing contents would wrongly match them. A missing file
// or a directory is simply not the same file.
TEST(CliPaths, SameFileByIdentityNotBySpelling) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), Bytes{1, 2, 3});
  WriteFile(dir.File("b.bmp"), Bytes{1, 2, 3});
  const std::string a = dir.File("a.bmp");
  const struct {
    std::string other;
    bool same;
  } cases[] = {
      {a, true},
      {dir.path() + "/./a.bmp", true},
      {dir.path() + "//a.bmp", true},
      {dir.path() + "/../" + cli::BaseName(dir.path()) + "/a.bmp", true},
      {dir.File("b.bmp"), false},  // the same bytes, another file
      {dir.File("missing.bmp"), false},
      {dir.path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::SameFile(a, c.other), c.same) << c.other;
  // With an error_code the call doesn't throw where hard links can't be made, and that check is
  // then left out.
  std::error_code error;
  fs::create_hard_link(cli::FsPath(a), cli::FsPath(dir.File("link.bmp")), error);
  if (!error) {
    EXPECT_TRUE(cli::SameFile(a, dir.File("link.bmp"))) << "a hard link";
  }
}

// The error tells a file that is no directory, ENOTDIR, from a path that isn't there, ENOENT. It
// is read only after a false result.
TEST(CliPaths, IsDirectoryGivesTheReason) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), Bytes{1});
  int error = 0;
  EXPECT_TRUE(cli::IsDirectory(dir.path(), &error));
  EXPECT_FALSE(cli::IsDirectory(dir.File("a.bmp"), &error));
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_FALSE(cli::IsDirectory(dir.File("missing"), &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(cli::FileSizeOrZero(dir.File("a.bmp")), 1u);
  EXPECT_EQ(cli::FileSizeOrZero(dir.File("missing")), 0u);
}

}  // namespace

// Paths as the program keeps them: UTF-8 strings, on every system. Windows's
// wide command line is converted to UTF-8 once (platform_win32.cpp), and
// each path is converted to the library's wide string for its call.
#ifndef KESTROVIN_TOOLS_PATHS_H
#define KESTROVIN_TOOLS_PATHS_H

#include <stdint.h>

#include <filesystem>
#include <string>

namespace kestrovin_cli {

// Strict UTF-8: no overlong forms, no surrogates (lone or paired), nothing
// past U+10FFFF, no stray continuation byte. Locale-free. Decoding stops at a
// NUL byte, as the library's C strings do. False for anything else.
bool DecodeUtf8(const std::string& text, std::u32string* out);

// True when the name is valid UTF-8.
bool IsValidPath(const std::string& path);

// The library's wide string for a UTF-8 path: UTF-32 where wchar_t holds
// 32 bits (Linux), UTF-16 where it holds 16 (Windows). False when the path
// is not valid UTF-8.
bool WidePath(const std::string& path, std::wstring* out);

// A std::filesystem path for a UTF-8 name (Windows's narrow paths are in the
// ANSI code page otherwise), and back. Neither throws.
std::filesystem::path FsPath(const std::string& utf8);
std::string Utf8(const std::filesystem::path& path);

// The last name of a path, trailing separators ignored: "a/b/" is "b"; "/"
// has none ("").
std::string BaseName(const std::string& path);

// The directory that holds a path's last name, "." for a bare name.
std::string DirName(const std::string& path);

// name inside directory.
std::string JoinPath(const std::string& directory, const std::string& name);

// "." and "dir/.." removed, with '/' between names (for the program's own
// directory, whose directories hold no symbolic links as the system reports
// it).
std::string Normalize(const std::string& path);

// True when both paths name the same existing file, however they are
// spelled (the system's file identity, on Windows too).
bool SameFile(const std::string& a, const std::string& b);

// True when the path is a directory; else false with *error the reason
// (ENOTDIR when it exists as something else).
bool IsDirectory(const std::string& path, int* error);

// The size of a regular file, 0 when it has none.
uintmax_t FileSizeOrZero(const std::string& path);

}  // namespace kestrovin_cli

#endif

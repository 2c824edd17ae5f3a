// Wide path arguments to the names the file system takes.
#ifndef KESTROVIN_IO_PATH_H
#define KESTROVIN_IO_PATH_H

#include <wchar.h>

namespace kestrovin {

// The character of a file name as this platform's file calls take it: UTF-8
// bytes on POSIX systems, UTF-16 code units on Windows, where the wide
// calls (_wfopen) reach every name and no code page can lose a character.
#if defined(_WIN32)
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

enum class PathConversion {
  kConverted,
  kUnusable,     // null, or not valid Unicode: a file that can't be opened
  kOutOfMemory,
};

// Converts a NUL-terminated wide path to the platform's file name without
// consulting the process locale: on POSIX systems one UTF-32 code point per
// wchar_t becomes UTF-8; on Windows valid UTF-16 is copied as it is. On
// success *nativePath is a heap string the caller frees; otherwise it is null.
PathConversion ConvertPath(const wchar_t* widePath, PathChar** nativePath);

}  // namespace kestrovin

#endif  // KESTROVIN_IO_PATH_H

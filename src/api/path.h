// Wide path arguments to the narrow names the file system takes.
#ifndef KESTROVIN_API_PATH_H
#define KESTROVIN_API_PATH_H

#include <wchar.h>

namespace kestrovin {

enum class PathConversion {
  kConverted,
  kUnusable,     // null, or not valid Unicode: a file that can't be opened
  kOutOfMemory,
};

// Converts a NUL-terminated wide path (one UTF-32 code point per wchar_t) to
// UTF-8 without consulting the process locale. On success *narrow is a heap
// string the caller frees; otherwise it is null.
PathConversion ConvertPath(const wchar_t* widePath, char** narrow);

}  // namespace kestrovin

#endif  // KESTROVIN_API_PATH_H

// The output file on Windows, with the same promise as on POSIX systems: the
// image goes to a new temporary file in the output's directory, which
// replaces the output only once every byte is written and flushed to disk.
// While it is written the file is marked for deletion when its handle
// closes, so a process that dies leaves nothing behind; the mark is cleared
// just before the rename. Names are UTF-16 throughout and go only to the
// wide-character calls.
//
// What differs: the new file takes the attributes and access rights that
// its directory gives new files (Windows has no mode bits to carry over), a
// read-only file is refused as fopen would refuse it, and symbolic links
// and junctions are not followed: the name itself is replaced.
#include "io/output_file_platform.h"

#include "io/file_io.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace kestrovin {
namespace {

wchar_t* CopyString(const wchar_t* text) {
  const size_t length = wcslen(text);
  wchar_t* copy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (copy != nullptr) wmemcpy(copy, text, length + 1);
  return copy;
}

// The directory part of `path` with its separator ("dir\", "dir/", "C:"),
// or 0 for a name in the current directory.
size_t DirectoryLength(const wchar_t* path) {
  size_t length = 0;
  for (size_t i = 0; path[i] != L'\0'; ++i)
    if (path[i] == L'\\' || path[i] == L'/' || (i == 1 && path[i] == L':'))
      length = i + 1;
  return length;
}

// Sets or clears the mark that deletes the file when its last handle
// closes, whoever closes it: this process, or the system for one that died.
bool MarkForDeletion(HANDLE handle, bool deleteOnClose) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Creates a new file beside `finalPath` that no other call can have made
// (CREATE_NEW), marked for deletion, and returns its descriptor. Where the
// file system refuses the mark, the file is removed on failure only.
int CreateTemporaryFile(const wchar_t* finalPath, wchar_t** tempPath) {
  static const wchar_t kPrefix[] = L".kestrovin-";
  static const wchar_t kSuffix[] = L".tmp";
  const size_t directory = DirectoryLength(finalPath);
  const size_t capacity = directory + 32;  // prefix, 16 digits, suffix, NUL
  wchar_t* name = static_cast<wchar_t*>(malloc(capacity * sizeof(wchar_t)));
  if (name == nullptr) return -1;
  wmemcpy(name, finalPath, directory);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t seed = (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                  static_cast<uint64_t>(now.QuadPart) ^
                  reinterpret_cast<uintptr_t>(&now);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    wchar_t* end = name + directory;
    for (const wchar_t* p = kPrefix; *p != L'\0'; ++p) *end++ = *p;
    for (int shift = 60; shift >= 0; shift -= 4)
      *end++ = L"0123456789abcdef"[(seed >> shift) & 0xF];
    for (const wchar_t* p = kSuffix; *p != L'\0'; ++p) *end++ = *p;
    *end = L'\0';
    HANDLE handle = CreateFileW(name, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      (void)MarkForDeletion(handle, true);
      const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
      if (fd >= 0) {
        *tempPath = name;
        return fd;
      }
      CloseHandle(handle);
      DeleteFileW(name);
      break;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  free(name);
  return -1;
}

}  // namespace

bool OpenOutputStream(const wchar_t* path, OutputFile* output) {
  if (path[0] == L'\0') return false;  // names no file, as _wfopen finds
  output->finalPath = CopyString(path);
  if (output->finalPath == nullptr) return false;

  // A read-only file is refused as _wfopen refuses it, also where the
  // process could write it anyway (an administrator, Wine run as root).
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return false;
  // Opening an existing file for writing, without truncating it, refuses
  // what _wfopen would refuse (no access, a directory) and tells a disk file
  // from a device.
  HANDLE existing = CreateFileW(path, GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  } else {
    const DWORD type = GetFileType(existing);
    CloseHandle(existing);
    if (type != FILE_TYPE_DISK) {
      // A console, a pipe or NUL can't be replaced; it is written in place.
      output->fd = _wopen(path, _O_WRONLY | _O_BINARY | _O_CREAT | _O_TRUNC,
                          _S_IREAD | _S_IWRITE);
      return output->fd >= 0;
    }
    output->replacing = true;
  }
  output->fd = CreateTemporaryFile(path, &output->tempPath);
  output->tempExists = output->fd >= 0;
  return output->fd >= 0;
}

void ReserveFileSpace(int fd, uint64_t size) {
  // The allocation size, unlike the end of file, leaves the length to what
  // is written.
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  (void)SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation);
}

bool SyncFileToDisk(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return FlushFileBuffers(handle) != 0;
}

bool PutFileInPlace(OutputFile* output) {
  // A mark that can't be cleared shows when the rename finds no file.
  (void)MarkForDeletion(reinterpret_cast<HANDLE>(_get_osfhandle(output->fd)), false);
  const int fd = output->fd;
  output->fd = -1;
  if (!CloseFile(fd)) return false;
  if (MoveFileExW(output->tempPath, output->finalPath,
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0)
    return false;
  output->tempExists = false;
  return true;
}

void RemoveFile(const wchar_t* path) { DeleteFileW(path); }

}  // namespace kestrovin

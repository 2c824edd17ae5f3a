// Paths: the strict UTF-8 decoder the library's wide strings are made with,
// and the names and file identities the batch needs, on std::filesystem.
#include "kestrovin/paths.h"

#include <errno.h>

#include <system_error>

namespace kestrovin_cli {

namespace fs = std::filesystem;

bool DecodeUtf8(const std::string& text, std::u32string* out) {
  out->clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
  while (*p != 0) {
    uint32_t c = *p;
    // The lead byte gives the number of continuation bytes; 0x80-0xC1 are
    // never a lead (a continuation, or an overlong two-byte form).
    int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (extra < 0 || c > 0xF4) return false;
    c &= 0x7Fu >> extra;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;  // a NUL ends the loop here too
      c = (c << 6) | (p[i] & 0x3Fu);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out->push_back(static_cast<char32_t>(c));
    p += extra + 1;
  }
  return true;
}

bool IsValidPath(const std::string& path) {
  std::u32string ignored;
  return DecodeUtf8(path, &ignored);
}

bool WidePath(const std::string& path, std::wstring* out) {
  std::u32string codePoints;
  out->clear();
  if (!DecodeUtf8(path, &codePoints)) return false;
  for (const char32_t c : codePoints) {
    if (sizeof(wchar_t) >= 4 || c < 0x10000) {
      out->push_back(static_cast<wchar_t>(c));
    } else {  // a UTF-16 surrogate pair
      const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return true;
}

fs::path FsPath(const std::string& utf8) {
  if (IsValidPath(utf8)) return fs::u8path(utf8);
  // A name that is not UTF-8 (bytes from a Linux command line) stays its
  // bytes where the system's names are bytes; where they are UTF-16 it names
  // nothing (and converting it would throw).
  if (sizeof(fs::path::value_type) == 1) return fs::path(utf8);
  return fs::path();
}

std::string Utf8(const fs::path& path) { return path.u8string(); }

// The path without its trailing separators ("a/b//" is "a/b"; a root stays).
static fs::path WithoutTrailingSeparators(const std::string& path) {
  fs::path p = FsPath(path);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

std::string BaseName(const std::string& path) {
  return Utf8(WithoutTrailingSeparators(path).filename());
}

std::string DirName(const std::string& path) {
  const fs::path parent = WithoutTrailingSeparators(path).parent_path();
  return parent.empty() ? "." : Utf8(parent);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return Utf8(FsPath(directory) / FsPath(name));
}

std::string Normalize(const std::string& path) {
  fs::path normal = FsPath(path).lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  const std::string text = normal.generic_u8string();
  return text.empty() ? "." : text;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return fs::equivalent(FsPath(a), FsPath(b), error) && !error;
}

bool IsDirectory(const std::string& path, int* error) {
  std::error_code code;
  const fs::file_status status = fs::status(FsPath(path), code);
  if (code) {
    *error = code.value();
    return false;
  }
  if (!fs::is_directory(status)) {
    *error = ENOTDIR;
    return false;
  }
  return true;
}

uintmax_t FileSizeOrZero(const std::string& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(FsPath(path), error);
  return error ? 0 : size;
}

}  // namespace kestrovin_cli

/* Embosses one file through the installed library:
 *   emboss_consumer INPUT.bmp OUTPUT.bmp
 * Exits 0 when the call returned KESTROVIN_OK, 1 when it failed, 2 for a
 * usage error or a name that is not UTF-8. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <kestrovin.h>

/* Widens a UTF-8 file name, as the library narrows it again: one wchar_t
 * per code point where wchar_t is 32 bits (Linux), a UTF-16 surrogate pair
 * beyond U+FFFF where it is 16 (Windows). Decoded by hand because mbstowcs
 * follows the locale, which is "C" (ASCII) until setlocale is called and may
 * be any encoding after. Returns NULL for bytes that are not UTF-8
 * (truncated or overlong sequences, surrogates, beyond U+10FFFF), or when
 * memory runs out. */
static wchar_t* Widen(const char* text) {
  size_t length = strlen(text);
  /* Never more wide characters than bytes: a pair needs four bytes. */
  wchar_t* wide = malloc((length + 1) * sizeof(wchar_t));
  if (wide == NULL) return NULL;
  const unsigned char* in = (const unsigned char*)text;
  size_t n = 0;
  size_t i = 0;
  while (i < length) {
    uint32_t c = in[i];
    size_t extra;  /* the continuation bytes after this one */
    if (c < 0x80) extra = 0;
    else if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3;
    else break;
    if (extra > 0) c &= 0x3Fu >> extra;
    /* A truncated sequence stops at a byte that is no continuation, at the
     * latest the terminating NUL. */
    size_t k;
    for (k = 1; k <= extra && (in[i + k] & 0xC0) == 0x80; ++k) {
      c = (c << 6) | (in[i + k] & 0x3Fu);
    }
    if (k <= extra) break;
    /* The shortest form only, and code points only. */
    if ((extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) ||
        (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) break;
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      wide[n++] = (wchar_t)(0xD800 + ((c - 0x10000) >> 10));
      wide[n++] = (wchar_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      wide[n++] = (wchar_t)c;
    }
    i += extra + 1;
  }
  if (i < length) {
    free(wide);
    return NULL;
  }
  wide[n] = L'\0';
  return wide;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: emboss_consumer INPUT.bmp OUTPUT.bmp\n");
    return 2;
  }
  wchar_t* input = Widen(argv[1]);
  wchar_t* output = Widen(argv[2]);
  int exitStatus = 2;
  if (input == NULL || output == NULL) {
    fprintf(stderr, "emboss_consumer: '%s': not a UTF-8 name (or out of memory)\n",
            input == NULL ? argv[1] : argv[2]);
  } else {
    exitStatus = Kestrovin(input, output) == KESTROVIN_OK ? 0 : 1;
  }
  free(input);
  free(output);
  return exitStatus;
}

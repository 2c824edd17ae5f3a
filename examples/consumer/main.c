/* Embosses one file through the installed library:
 *   emboss_consumer INPUT.bmp OUTPUT.bmp
 * Exits 0 when the call returned KESTROVIN_OK. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <kestrovin.h>

/* The example's paths are ASCII, so widening is a plain copy. */
static wchar_t* Widen(const char* text) {
  size_t length = strlen(text);
  wchar_t* wide = malloc((length + 1) * sizeof(wchar_t));
  if (wide == NULL) return NULL;
  for (size_t i = 0; i <= length; ++i) wide[i] = (wchar_t)(unsigned char)text[i];
  return wide;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: emboss_consumer INPUT.bmp OUTPUT.bmp\n");
    return 2;
  }
  wchar_t* input = Widen(argv[1]);
  wchar_t* output = Widen(argv[2]);
  int status = input != NULL && output != NULL ? Kestrovin(input, output) : KESTROVIN_FAILED;
  free(input);
  free(output);
  return status == KESTROVIN_OK ? 0 : 1;
}

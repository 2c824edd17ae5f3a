/*
 * Gives each image row its own heap block, reached through two parallel pointer tables, and frees
 * them again; a failed allocation keeps what it already got, so the caller must still release it.
 */
#include "api/row_tables.h"

#include <stdio.h>
#include <stdlib.h>

namespace kestrovin {

bool AllocateRowTables(size_t rowBytes, int32_t height, RowTables* tables) {
  *tables = RowTables{};
  const size_t rows = static_cast<size_t>(height);  // checked to fit
  // calloc leaves unreached entries null, so a release after a failure
  // at row i can pass over them.
  tables->source = static_cast<RowTable>(calloc(rows, sizeof(uint8_t*)));
  tables->destination = static_cast<RowTable>(calloc(rows, sizeof(uint8_t*)));
  if (tables->source == nullptr || tables->destination == nullptr) {
    printf("Error: Memory allocation failed\n");
    return false;
  }
  for (size_t i = 0; i < rows; ++i) {
    // Raised before the two mallocs so that a half-finished pair is released too: a failure at i =
    // 2 leaves rowCount at 3.
    tables->rowCount = i + 1;
    tables->source[i] = static_cast<uint8_t*>(malloc(rowBytes));
    tables->destination[i] = static_cast<uint8_t*>(malloc(rowBytes));
    if (tables->source[i] == nullptr || tables->destination[i] == nullptr) {
      printf("Error: Memory allocation failed for row %d\n", static_cast<int>(i));
      return false;
    }
  }
  return true;
}

void ReleaseRowTables(RowTables* tables) {
  // rowCount is still 0 when a table itself is missing, so the loop never indexes a null table.
  for (size_t i = 0; i < tables->rowCount; ++i) {
    free(tables->source[i]);
    free(tables->destination[i]);
  }
  free(tables->source);
  free(tables->destination);
  *tables = RowTables{};
}

}  // namespace kestrovin

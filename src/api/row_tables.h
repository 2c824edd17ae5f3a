// The source and destination RowTables of one call.
#ifndef KESTROVIN_API_ROW_TABLES_H
#define KESTROVIN_API_ROW_TABLES_H

#include <stddef.h>
#include <stdint.h>

namespace kestrovin {

using RowTable = uint8_t**;

struct RowTables {
  RowTable source;
  RowTable destination;
  size_t rowCount;  // indices whose rows were attempted, the ones to release
};

// Allocates both tables of `height` pointers, then for each row index from 0
// the source row and the destination row of `rowBytes` bytes. Prints
// "Error: Memory allocation failed" when a table is missing, or the row
// message with the index of the first row pair that is incomplete.
bool AllocateRowTables(size_t rowBytes, int32_t height, RowTables* tables);

// Releases every row below rowCount, source before destination, then the
// source table, then the destination table. Missing blocks are passed over.
void ReleaseRowTables(RowTables* tables);

}  // namespace kestrovin

#endif  // KESTROVIN_API_ROW_TABLES_H

#ifndef WMA_TABLES_H
#define WMA_TABLES_H

// The table registry: the code tables of the format that the decoder does
// not carry (prefix codes as (symbol, length) lists, value lists), loaded
// from a table file and checked against the shapes the syntax fixes. A
// stream that needs a table the registry does not hold is refused when it is
// opened. The file format is described in docs/wma-decoder.md.

#include <stddef.h>
#include <stdint.h>

#include "wma_huff_build.h"

struct WmaFormat;

enum WmaTableKind : uint8_t {
  WMA_TABLE_PREFIX_CODE = 1,  // (symbol u16, length u8) per code
  WMA_TABLE_VALUES = 2,       // i32 per value
  WMA_TABLE_FLOATS = 3,       // f32 per value (IEEE-754 single precision), finite
};

// Stream kinds, for the tables each needs.
enum : uint32_t {
  WMA_NEEDS_V1 = 1u << 0,
  WMA_NEEDS_V2 = 1u << 1,
  WMA_NEEDS_V3 = 1u << 2,
  // Tools of version 3 that a stream switches on in its format record, and
  // WMA Voice: their tables are needed once the decoder reconstructs them.
  WMA_NEEDS_BAND_EXTENSION = 1u << 3,
  WMA_NEEDS_COEF_LAYER = 1u << 4,
  WMA_NEEDS_VOICE = 1u << 5,
};

// What the syntax fixes of one table.
struct WmaTableShape {
  const char* name;       // the table's name in files and messages
  WmaTableKind kind;
  uint32_t minCount;      // codes or values
  uint32_t maxCount;
  int32_t minValue;       // symbol or value range, inclusive (floats: as whole numbers)
  int32_t maxValue;
  uint32_t symbolsAreIndices;  // prefix code: the symbols are exactly 0..count-1
  const char* countOf;    // when set: count = that table's count + countOffset
  int32_t countOffset;
  uint32_t neededBy;      // WMA_NEEDS_* of the streams that decode with it
};

// Every table shape the decoder knows, in a fixed order.
const WmaTableShape* wma_table_shapes(uint32_t* count);
// The shape named name, or null.
const WmaTableShape* wma_table_shape(const char* name);

// One loaded table.
struct WmaTableEntry {
  const WmaTableShape* shape;
  uint32_t count;
  WmaHuffCode* codes;    // prefix code as listed in the file (owned)
  WmaHuffTable* nodes;   // its node table (owned)
  uint32_t nodeCount;
  int32_t* values;       // value list (owned)
  float* floats;         // float list (owned)
};

// A loaded, checked table file. Read-only once loaded: any thread may use it.
struct WmaTableRegistry {
  uint16_t formatVersion;
  uint32_t count;
  WmaTableEntry* entries;  // in file order (owned)
};

// Receives each fault found while checking a file: the table's name (the
// file itself: "(file)") and what is wrong with it.
typedef void (*WmaTableFaultSink)(void* context, const char* table, const char* fault);

// The current file format version, and the file's first eight bytes.
const uint16_t WMA_TABLE_FILE_VERSION = 1;
extern const char WMA_TABLE_FILE_MAGIC[8];

// Parses and checks a table file's bytes. Every fault goes to sink; the file
// is refused (0x80040002, *out null) when there is any. 0, 0x80070057 for
// null arguments, 0x8007000E.
int32_t wma_tables_parse(const uint8_t* data, size_t size, WmaTableRegistry** out, WmaTableFaultSink sink,
                         void* context);
// Reads the file at path (at most 16 MiB) and parses it; 0x80004005 when it
// cannot be read (reported to sink as a fault of the file).
int32_t wma_tables_load(const char* path, WmaTableRegistry** out, WmaTableFaultSink sink, void* context);
void wma_tables_free(WmaTableRegistry* registry);

// The table named name, or null.
const WmaTableEntry* wma_tables_find(const WmaTableRegistry* registry, const char* name);

// Checks that the registry holds every table a stream of format decodes
// with. 0, or 0x80040000 with the first missing table's name in *missing
// (when given) and a log line naming it. Lossless streams need none.
int32_t wma_tables_check_for_format(const WmaTableRegistry* registry, const WmaFormat* format,
                                    const char** missing);

// The plug-in's registry: loaded once, on first use, from the file the
// engine's option DAXOPTION_WMA_TABLES names (default
// DAX_WMA_TABLES_DEFAULT_PATH), each fault logged. Null when there is no
// usable file; it is never freed. Thread-safe.
const WmaTableRegistry* wma_tables_shared();

#endif  // WMA_TABLES_H

/*
 * Loads the decoder's code tables from a binary file, checks them against the shape list and keeps
 * them in a registry searched by name. Control runs from wma_tables_shared, which loads once per
 * process, through wma_tables_load, which reads the whole file, to wma_tables_parse, which walks
 * the sections and then compares the sizes of related tables. Faults are counted and passed to the
 * caller's sink while parsing goes on as far as it can, but a single one discards the whole
 * registry. A registry that loads may still lack tables, so wma_tables_check_for_format decides
 * per stream whether those its format needs are there.
 */
#include "wma_tables.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "wma_format.h"
#include "wma_memory.h"
#include "wma_result.h"

// Eight characters without a terminating null, so it is compared by memcmp over its sizeof and not
// with string functions.
const char WMA_TABLE_FILE_MAGIC[8] = {'W', 'M', 'A', 'T', 'A', 'B', 'L', 'E'};

namespace {

const DaxLogEx::Description kWmaTablesLogDescription = {"Velmora/Audio/Codec/WMA", "WmaTableRegistry", 0};
const DaxLogEx::Logger s_wmaTablesLog(kWmaTablesLogDescription);

// Magic (8), version (2), section count (2) and reserved word (4); the parser tests for this many
// bytes once, then reads the fields unchecked.
const size_t kHeaderBytes = 16;
const size_t kMaxFileBytes = 16u << 20;
// Stands where a table name would in faults of the file as a whole; accepted names hold only a-z,
// 0-9 and _, so the parentheses keep it distinct.
const char kFileName[] = "(file)";

// Little-endian reads of a bounded buffer.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at;

  // Needs at <= size: beyond that the unsigned difference would wrap to a huge count.
  size_t Left() const { return size - at; }
  // The reads test no bounds themselves; callers first make sure that enough bytes are left.
  uint8_t U8() { return data[at++]; }
  uint16_t U16() {
    uint16_t v = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
    at += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = static_cast<uint32_t>(data[at]) | (static_cast<uint32_t>(data[at + 1]) << 8) |
                 (static_cast<uint32_t>(data[at + 2]) << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
    at += 4;
    return v;
  }
};

// Collects faults and counts them.
struct Faults {
  WmaTableFaultSink sink;
  void* context;
  // The parser accepts a file only if this is still 0 at the end.
  uint32_t count;

  void Report(const char* table, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    // Longer messages are cut to 255 characters. The text is on the stack, so a sink that wants to
    // keep it must copy it.
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    ++count;
    if (sink) sink(context, table, text);
  }
};

const char* KindName(uint32_t kind) {
  switch (kind) {
    case WMA_TABLE_PREFIX_CODE: return "prefix code";
    case WMA_TABLE_VALUES: return "value list";
    case WMA_TABLE_FLOATS: return "float list";
  }
  return "unknown kind";
}

// Size of one entry in the file, not in memory: a prefix code entry is a 16-bit symbol and an
// 8-bit length. 0 marks an unknown kind, which ParseSections must reject before it divides by the
// size.
size_t EntryBytes(uint32_t kind) {
  switch (kind) {
    case WMA_TABLE_PREFIX_CODE: return 3;
    case WMA_TABLE_VALUES:
    case WMA_TABLE_FLOATS: return 4;
  }
  return 0;
}

void FreeEntry(WmaTableEntry* entry) {
  wma_mem_free(entry->codes);
  wma_mem_free(entry->nodes);
  wma_mem_free(entry->values);
  wma_mem_free(entry->floats);
  entry->codes = nullptr;
  entry->nodes = nullptr;
  entry->values = nullptr;
  entry->floats = nullptr;
}

// Checks a prefix code's entries against its shape; builds its node table
// when it passes. False when memory ran out.
bool CheckPrefixCode(WmaTableEntry* entry, Faults* faults) {
  const WmaTableShape* shape = entry->shape;
  // The counter runs over the whole file, so only its growth from here on tells of faults in this
  // code.
  const uint32_t before = faults->count;
  for (uint32_t i = 0; i < entry->count; ++i) {
    const WmaHuffCode& code = entry->codes[i];
    if (code.length < 1 || code.length > WMA_HUFF_MAX_LENGTH) {
      faults->Report(shape->name, "code %u: length %u outside 1..%u", i, code.length, WMA_HUFF_MAX_LENGTH);
      // true says only that memory sufficed; the fault is already counted and makes the parser
      // reject the file.
      return true;
    }
    if (static_cast<int32_t>(code.symbol) < shape->minValue || static_cast<int32_t>(code.symbol) > shape->maxValue) {
      faults->Report(shape->name, "code %u: symbol %u outside %d..%d", i, code.symbol, shape->minValue,
                     shape->maxValue);
      return true;
    }
  }
  // With n entries, all symbols below n and none repeated, the symbols are exactly 0..n-1. A
  // sf_v12 of 61 entries thus has to hold 0..60, which includes 60, the zero difference; symbol 61
  // is refused there although the shape's range goes up to 120.
  if (shape->symbolsAreIndices) {
    uint8_t* seen = static_cast<uint8_t*>(wma_mem_zalloc(entry->count));
    if (!seen) return false;
    for (uint32_t i = 0; i < entry->count && faults->count == before; ++i) {
      uint16_t symbol = entry->codes[i].symbol;
      if (symbol >= entry->count) {
        faults->Report(shape->name, "code %u: symbol %u outside 0..%u", i, symbol, entry->count - 1);
      } else if (seen[symbol]++) {
        faults->Report(shape->name, "symbol %u listed twice", symbol);
      }
    }
    wma_mem_free(seen);
    if (faults->count != before) return true;
  }
  WmaHuffFault fault = wma_huff_check_code(entry->codes, entry->count, nullptr);
  if (fault != WMA_HUFF_FAULT_NONE) {
    faults->Report(shape->name, "%s", wma_huff_fault_text(fault));
    return true;
  }
  uint32_t capacity = wma_huff_table_bound(entry->count);
  entry->nodes = static_cast<WmaHuffTable*>(wma_mem_alloc(capacity * sizeof(WmaHuffTable)));
  if (!entry->nodes) return false;
  int32_t built = wma_huff_build(entry->codes, entry->count, entry->nodes, capacity, &entry->nodeCount, &fault);
  // Running out of memory says nothing about the file, so it is kept apart from the build's other
  // failures, which count as faults.
  if (built == WMA_E_OUTOFMEMORY) return false;
  if (wma_failed(built)) faults->Report(shape->name, "%s", wma_huff_fault_text(fault));
  return true;
}

// Stops at the first value out of range, so a wrong table yields one message rather than
// thousands; CheckFloats does the same.
void CheckValues(const WmaTableEntry* entry, Faults* faults) {
  const WmaTableShape* shape = entry->shape;
  for (uint32_t i = 0; i < entry->count; ++i) {
    if (entry->values[i] < shape->minValue || entry->values[i] > shape->maxValue) {
      faults->Report(shape->name, "value %u: %d outside %d..%d", i, entry->values[i], shape->minValue,
                     shape->maxValue);
      return;
    }
  }
}

// A float list holds finite values inside the shape's range (a NaN fails
// both comparisons, an infinity one of them).
void CheckFloats(const WmaTableEntry* entry, Faults* faults) {
  const WmaTableShape* shape = entry->shape;
  for (uint32_t i = 0; i < entry->count; ++i) {
    float v = entry->floats[i];
    if (!(v >= static_cast<float>(shape->minValue) && v <= static_cast<float>(shape->maxValue))) {
      faults->Report(shape->name, "value %u: %g is not a number in %d..%d", i, static_cast<double>(v),
                     shape->minValue, shape->maxValue);
      return;
    }
  }
}

// Parses the sections into registry; false when memory ran out. Faults
// that make the rest unreadable end the walk.
bool ParseSections(Cursor* in, uint32_t sections, WmaTableRegistry* registry, Faults* faults) {
  for (uint32_t s = 0; s < sections; ++s) {
    if (in->Left() < 1) {
      faults->Report(kFileName, "section %u of %u missing", s + 1, sections);
      return true;
    }
    uint32_t nameLength = in->U8();
    // The 6 bytes after the name are the kind, the reserved byte and the 32-bit entry count. A
    // name of 63 characters and its null just fill the buffer below.
    if (nameLength < 1 || nameLength > 63 || in->Left() < nameLength + 6) {
      faults->Report(kFileName, "section %u: bad name length %u or truncated header", s + 1, nameLength);
      return true;
    }
    char name[64];
    memcpy(name, in->data + in->at, nameLength);
    name[nameLength] = '\0';
    in->at += nameLength;
    for (uint32_t i = 0; i < nameLength; ++i) {
      char c = name[i];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        faults->Report(kFileName, "section %u: name holds a character outside a-z, 0-9 and _", s + 1);
        return true;
      }
    }
    uint32_t kind = in->U8();
    uint32_t reserved = in->U8();
    uint32_t count = in->U32();
    size_t entryBytes = EntryBytes(kind);
    if (entryBytes == 0) {
      faults->Report(name, "kind %u is neither a prefix code (1), a value list (2) nor a float list (3)", kind);
      return true;
    }
    // Dividing the bytes left avoids a product that could overflow a 32-bit size_t. With 10 bytes
    // left, 3 prefix code entries (9 bytes) pass and 4 do not.
    if (count > in->Left() / entryBytes) {
      faults->Report(name, "truncated: %u entries, %zu bytes left", count, in->Left());
      return true;
    }
    const uint8_t* body = in->data + in->at;
    // The body is stepped over before the table is judged, so each continue below lands on the
    // next section and its faults are reported too.
    in->at += count * entryBytes;
    if (reserved != 0) faults->Report(name, "reserved byte %u is not 0", reserved);
    const WmaTableShape* shape = wma_table_shape(name);
    if (!shape) {
      faults->Report(name, "unknown table");
      continue;
    }
    // Besides catching repeats, this keeps the registry within its array, which has one entry per
    // shape. Sections refused for their kind or count are not registered and so are not found
    // here.
    if (wma_tables_find(registry, name)) {
      faults->Report(name, "duplicate table");
      continue;
    }
    if (kind != shape->kind) {
      faults->Report(name, "a %s, %s expected", KindName(kind), KindName(shape->kind));
      continue;
    }
    if (count < shape->minCount || count > shape->maxCount) {
      faults->Report(name, "%u entries, %u..%u expected", count, shape->minCount, shape->maxCount);
      continue;
    }
    WmaTableEntry* entry = &registry->entries[registry->count];
    memset(entry, 0, sizeof(*entry));
    entry->shape = shape;
    entry->count = count;
    // Counted before its arrays are allocated, so that wma_tables_free reaches this entry if
    // memory runs out halfway.
    registry->count++;
    Cursor items = {body, count * entryBytes, 0};
    if (kind == WMA_TABLE_PREFIX_CODE) {
      entry->codes = static_cast<WmaHuffCode*>(wma_mem_zalloc_array(count, sizeof(WmaHuffCode)));
      if (!entry->codes) return false;
      for (uint32_t i = 0; i < count; ++i) {
        entry->codes[i].symbol = items.U16();
        entry->codes[i].length = items.U8();
      }
      if (!CheckPrefixCode(entry, faults)) return false;
    } else if (kind == WMA_TABLE_FLOATS) {
      entry->floats = static_cast<float*>(wma_mem_zalloc_array(count, sizeof(float)));
      if (!entry->floats) return false;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t bits = items.U32();
        // Takes over the bit pattern; a cast would convert the integer's value instead.
        memcpy(&entry->floats[i], &bits, sizeof(float));
      }
      CheckFloats(entry, faults);
    } else {
      entry->values = static_cast<int32_t*>(wma_mem_zalloc_array(count, sizeof(int32_t)));
      if (!entry->values) return false;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = items.U32();
        // Two's complement decoded without an out-of-range conversion: 0xFFFFFFFF gives ~v = 0 and
        // so -1, and 0x80000000 gives -2147483647 - 1, the smallest int32_t.
        entry->values[i] = v <= 0x7FFFFFFFu ? static_cast<int32_t>(v) : -static_cast<int32_t>(~v) - 1;
      }
      CheckValues(entry, faults);
    }
  }
  if (in->Left() != 0) faults->Report(kFileName, "%zu bytes after the last section", in->Left());
  return true;
}

// Compares each list's length with the code that indexes it, since readers look up symbol +
// countOffset. For layer_values0 with 57 symbols and offset -2, the run and level lists need 55
// entries. It runs after all sections are in, so their order in the file does not matter.
void CheckRelations(const WmaTableRegistry* registry, Faults* faults) {
  for (uint32_t i = 0; i < registry->count; ++i) {
    const WmaTableEntry& entry = registry->entries[i];
    if (!entry.shape->countOf) continue;
    const WmaTableEntry* other = wma_tables_find(registry, entry.shape->countOf);
    // An absent partner is no fault here, as a file may hold a subset of the tables; the format
    // check deals with absences.
    if (!other) continue;
    int64_t expected = static_cast<int64_t>(other->count) + entry.shape->countOffset;
    if (static_cast<int64_t>(entry.count) != expected) {
      faults->Report(entry.shape->name, "%u entries, %lld expected (%s has %u)", entry.count,
                     static_cast<long long>(expected), other->shape->name, other->count);
    }
  }
}

// The sink of the shared load; its context is the path as a C string.
void LogFault(void* context, const char* table, const char* fault) {
  DAXLOG(s_wmaTablesLog, DaxLogEx::LEVEL_ERROR, "table file %s: table %s: %s", static_cast<const char*>(context),
         table, fault);
}

// Written only inside the pthread_once call and read after it, so it needs no lock. It stays null
// if there is no file or the load fails, and the load is not tried again.
const WmaTableRegistry* g_shared = nullptr;
pthread_once_t g_sharedOnce = PTHREAD_ONCE_INIT;

void LoadShared() {
  DaxString path;
  IDaxOptions* options = g_class_factory.Options();
  if (!options || options->GetOption(DAXOPTION_WMA_TABLES, &path) != DAX_OK || path.length() == 0) {
    path.assign(DAX_WMA_TABLES_DEFAULT_PATH);
  }
  struct stat info;
  // Only an absent file is treated as a normal setup. Other stat errors go on to wma_tables_load,
  // which reports them through the sink.
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    DAXLOG(s_wmaTablesLog, DaxLogEx::LEVEL_INFO, "no table file at %s: only lossless WMA can be decoded",
           path.c_str());
    return;
  }
  WmaTableRegistry* registry = nullptr;
  if (wma_tables_load(path.c_str(), &registry, LogFault, const_cast<char*>(path.c_str())) == WMA_OK) {
    g_shared = registry;
    DAXLOG(s_wmaTablesLog, DaxLogEx::LEVEL_INFO, "table file %s: %u tables", path.c_str(), registry->count);
  }
}

}  // namespace

// On success the caller owns the registry and frees it with wma_tables_free. The entries are
// copied out of data, so the buffer can be released right after the call.
int32_t wma_tables_parse(const uint8_t* data, size_t size, WmaTableRegistry** out, WmaTableFaultSink sink,
                         void* context) {
  if (!out || (!data && size)) return WMA_E_INVALIDARG;
  *out = nullptr;
  Faults faults = {sink, context, 0};
  if (size < kHeaderBytes) {
    faults.Report(kFileName, "%zu bytes, shorter than the %zu-byte header", size, kHeaderBytes);
    return WMA_E_CORRUPT;
  }
  if (memcmp(data, WMA_TABLE_FILE_MAGIC, sizeof(WMA_TABLE_FILE_MAGIC)) != 0) {
    faults.Report(kFileName, "not a table file (its first bytes are not \"WMATABLE\")");
    return WMA_E_CORRUPT;
  }
  Cursor in = {data, size, sizeof(WMA_TABLE_FILE_MAGIC)};
  uint16_t version = in.U16();
  uint16_t sections = in.U16();
  uint32_t reserved = in.U32();
  if (version != WMA_TABLE_FILE_VERSION) {
    faults.Report(kFileName, "format version %u, %u expected", version, WMA_TABLE_FILE_VERSION);
    return WMA_E_CORRUPT;
  }
  // Does not end the parse, unlike a wrong version, so that faults in the sections are reported in
  // the same run.
  if (reserved != 0) faults.Report(kFileName, "reserved header word is not 0");

  WmaTableRegistry* registry = static_cast<WmaTableRegistry*>(wma_mem_zalloc(sizeof(WmaTableRegistry)));
  if (!registry) return WMA_E_OUTOFMEMORY;
  registry->formatVersion = version;
  uint32_t shapeCount;
  wma_table_shapes(&shapeCount);
  // Every accepted section is a distinct known table.
  registry->entries = static_cast<WmaTableEntry*>(wma_mem_zalloc_array(shapeCount, sizeof(WmaTableEntry)));
  // Running out of memory takes precedence over faults found so far, because the file was not
  // fully judged.
  if (!registry->entries || !ParseSections(&in, sections, registry, &faults)) {
    wma_tables_free(registry);
    return WMA_E_OUTOFMEMORY;
  }
  CheckRelations(registry, &faults);
  if (faults.count != 0) {
    wma_tables_free(registry);
    return WMA_E_CORRUPT;
  }
  *out = registry;
  return WMA_OK;
}

int32_t wma_tables_load(const char* path, WmaTableRegistry** out, WmaTableFaultSink sink, void* context) {
  if (!path || !out) return WMA_E_INVALIDARG;
  *out = nullptr;
  Faults faults = {sink, context, 0};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    faults.Report(kFileName, "cannot be opened: %s", strerror(errno));
    return WMA_E_FAIL;
  }
  struct stat info;
  // Examines the opened descriptor, not the path, so the size belongs to the file that is read.
  // The limit is applied before the buffer is allocated.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
    faults.Report(kFileName, "not a regular file of at most %zu bytes", kMaxFileBytes);
    close(fd);
    return WMA_E_FAIL;
  }
  size_t size = static_cast<size_t>(info.st_size);
  uint8_t* data = static_cast<uint8_t*>(wma_mem_alloc(size));
  if (!data) {
    close(fd);
    return WMA_E_OUTOFMEMORY;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    // A read interrupted by a signal is repeated; an error or an early end of file leaves got
    // short, which is reported below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  int32_t result = WMA_E_FAIL;
  if (got != size) {
    faults.Report(kFileName, "read %zu of %zu bytes", got, size);
  } else {
    result = wma_tables_parse(data, size, out, sink, context);
  }
  wma_mem_free(data);
  return result;
}

// Also takes a half-built registry, whose entry array may be null or whose last entry may lack its
// arrays.
void wma_tables_free(WmaTableRegistry* registry) {
  if (!registry) return;
  for (uint32_t i = 0; registry->entries && i < registry->count; ++i) FreeEntry(&registry->entries[i]);
  wma_mem_free(registry->entries);
  wma_mem_free(registry);
}

// A null registry finds nothing, which lets callers pass the shared one without a test. The result
// points into the registry and is valid until that is freed.
const WmaTableEntry* wma_tables_find(const WmaTableRegistry* registry, const char* name) {
  if (!registry || !name) return nullptr;
  for (uint32_t i = 0; i < registry->count; ++i) {
    if (strcmp(registry->entries[i].shape->name, name) == 0) return &registry->entries[i];
  }
  return nullptr;
}

int32_t wma_tables_check_for_format(const WmaTableRegistry* registry, const WmaFormat* format,
                                    const char** missing) {
  if (missing) *missing = nullptr;
  if (!format) return WMA_E_INVALIDARG;
  uint32_t needs;
  switch (format->formatTag) {
    case WMA_TAG_V1: needs = WMA_NEEDS_V1; break;
    case WMA_TAG_V2: needs = WMA_NEEDS_V2; break;
    case WMA_TAG_V3: needs = WMA_NEEDS_V3; break;
    // Returns before the registry is looked at, so lossless streams pass even when no table file
    // was loaded.
    case WMA_TAG_V3_LOSSLESS: return WMA_OK;
    default: return WMA_E_UNSUPPORTED;
  }
  uint32_t count;
  const WmaTableShape* shapes = wma_table_shapes(&count);
  for (uint32_t i = 0; i < count; ++i) {
    // A shape counts when it shares a bit with needs, and the first absent one in list order is
    // named. The name is the shape's own string, so it outlives the registry.
    if ((shapes[i].neededBy & needs) == 0 || wma_tables_find(registry, shapes[i].name)) continue;
    if (missing) *missing = shapes[i].name;
    DAXLOG(s_wmaTablesLog, DaxLogEx::LEVEL_WARNING,
           "stream of format tag 0x%04X refused: table %s is not in the table file", format->formatTag,
           shapes[i].name);
    return WMA_E_UNSUPPORTED;
  }
  return WMA_OK;
}

// Concurrent first callers wait in pthread_once until the load is done. The result may be null,
// and the registry is shared, so callers must not free it.
const WmaTableRegistry* wma_tables_shared() {
  pthread_once(&g_sharedOnce, LoadShared);
  return g_shared;
}

#include <shm/memory_data.h>

#include <cstdio>

namespace shm {

namespace {

// Rows used by the MirrorLink service have the sizes and persistence its
// engineering menu defines; the other rows belong to other processes, which
// compile in their own sizes: here they get a working default (see
// docs/shared-memory.md).
constexpr unsigned int kDefaultSize = 1024;

MemoryData Row(const char* name, const char* path) {
  MemoryData row{name, path, 0, kDefaultSize};
  return row;
}

}  // namespace

const MemoryData* segment_table() {
  static const MemoryData* table = [] {
    static MemoryData rows[] = {
#define SSM_SEGMENT(name) Row(#name, "/data/sharedmemory/" #name),
#include "segment_names.inc"
#undef SSM_SEGMENT
        MemoryData{"SSM_ID_MAX", "/data/sharedmemory/SSM_ID_MAX", 2, 0},
    };
    static_assert(sizeof rows / sizeof rows[0] == ssmID::SSM_ID_MAX + 1, "one row per segment id and the sentinel");
    rows[ssmID::SHM_INTERNET_RADIO_LM].size = 2048000;
    rows[ssmID::SHM_MIRROR_LINK_RO].size = 36;
    rows[ssmID::SHM_MIRROR_LINK_RO].persistence = 0;
    rows[ssmID::SHM_MIRROR_LINK_RW].size = 5;
    rows[ssmID::SHM_MIRROR_LINK_RW].persistence = 1;
    return rows;
  }();
  return table;
}

const MemoryData* get_table_index(int id) {
  if (id < 0 || id >= ssmID::SSM_ID_MAX) {
    std::fprintf(stderr, "[%s][%s]unvalid index\n", "SHM-IF", "get_table_index");
    return nullptr;
  }
  return &segment_table()[id];
}

}  // namespace shm

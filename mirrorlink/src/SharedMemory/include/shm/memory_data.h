// The head unit's shared-memory segment table: one row per segment id
// (ssmID::e_SsmID), the same in every process of the head unit.
#pragma once

#include <shm/ssm_id.h>

namespace shm {

// One row of the table.
struct MemoryData {
  const char* name;       // the shared-memory object and semaphore name
  const char* emmc_path;  // "/data/sharedmemory/" + name (before HEADUNIT_FS_ROOT)
  int persistence;        // 1 kept on eMMC, 0 not, 2 only in the sentinel row
  unsigned int size;      // data bytes (the mapping has 4 more: the length word)
};

// Rows 0 to 305 are segments; row 306 ("SSM_ID_MAX", flag 2, size 0) ends
// the table. Built on first use; lives for the process.
const MemoryData* segment_table();

// The row of `id`, or null with the "unvalid index" line for an id outside
// 0 to 305.
const MemoryData* get_table_index(int id);

}  // namespace shm

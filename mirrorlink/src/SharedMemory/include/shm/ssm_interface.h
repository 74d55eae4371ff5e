// The head unit's shared-memory segments as its processes use them: write
// (and tell the subscribers), read, subscribe, copy to eMMC. Diagnostics go
// to standard error with the tag "SHM-IF"; nothing throws.
#pragma once

#include <shm/ssm_id.h>

namespace shm {
class PersistenceInterface;
// The process's object of segment `id`, created on first use; null with the
// "unvalid index" line outside 0 to 305.
PersistenceInterface* get_ssm_table_index(int id);
}  // namespace shm

class ssmInterface {
 public:
  // Writes at most the segment's size of `data`, then sends one change
  // packet to its subscribers. The stored length, or -1 (invalid id), -2
  // (no notify table), or the segment's write error.
  static int write_ssm(ssmID::e_SsmID id, const char* data, unsigned int len);
  // Reads the segment into `buf` (which holds the segment's size); the
  // length, -1 for an invalid id, or the segment's read error (-3: neither
  // the segment nor its eMMC copy exists).
  static int read_ssm(ssmID::e_SsmID id, char* buf);
  // Subscribes process `pid` (one bit) to the segment's changes; 0 or -1.
  static int set_notify(ssmID::e_SsmID id, unsigned long pid);
  // Copies a persistent segment to its eMMC file: 0, -1 (failure or an
  // empty segment), -2 (not persistent).
  static int sync_data(ssmID::e_SsmID id);
};

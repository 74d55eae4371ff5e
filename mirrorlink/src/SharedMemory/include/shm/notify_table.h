// The notify table: one u64 mask per segment id in the shared-memory object
// "NotifyTable" (guarded by the semaphore of that name); a set bit is the
// kernel IPC id of a process that wants a packet when the segment is
// written.
#pragma once

#include <shm/memory.h>

namespace shm {

class NotifyTable : public Memory<unsigned long> {
 public:
  static constexpr unsigned int kSize = 306 * sizeof(unsigned long);

  NotifyTable();
  // Maps the table, creating it (mode 0660) when missing; 0 or negative.
  int init();
  // ORs `pid` into the mask of `id`; 0, or negative with a line.
  int Write(int id, unsigned long pid);
  // The mask of `id`; 0 on any failure.
  unsigned long Read(int id);
};

// The process's table, created on first use.
NotifyTable* get_notify_table();

// Sends the change packet of segment `id` to every process in `mask` at
// once: source 0, the payload the segment's eMMC path with its NUL. 0 or -1.
int low_send(int id, unsigned long mask);

}  // namespace shm

/*
 * Offers the segments by id: writing with notification, reading, registering for changes, and
 * saving to the file. Each call looks up the segment's object, which is created once per process,
 * and leaves the locking of the data to it. A write first stores the record, then reads the
 * receiver mask and sends the message, so whoever is woken finds the new data.
 */
#include <shm/ssm_interface.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include <shm/memory_data.h>
#include <shm/notify_table.h>
#include <shm/persistence_interface.h>

namespace shm {

// The object is made on first use and kept for the life of the process, so callers may hold the
// pointer but must not delete it. The mutex stops two threads from making two objects for one id.
PersistenceInterface* get_ssm_table_index(int id) {
  if (id < 0 || id >= ssmID::SSM_ID_MAX) {
    std::fprintf(stderr, "[%s][%s] unvalid index\n", "SHM-IF", "get_ssm_table_index");
    return nullptr;
  }
  static std::mutex mutex;
  static PersistenceInterface* segments[ssmID::SSM_ID_MAX] = {};
  std::lock_guard<std::mutex> lock(mutex);
  if (segments[id] == nullptr) segments[id] = new PersistenceInterface(segment_table()[id]);
  return segments[id];
}

}  // namespace shm

int ssmInterface::write_ssm(ssmID::e_SsmID id, const char* data, unsigned int len) {
  shm::PersistenceInterface* segment = shm::get_ssm_table_index(id);
  if (segment == nullptr) {
    std::fprintf(stderr, "[%s][%s]%s\n", "SHM-IF", "write_ssm", "get_ssm_table_index error");
    return -1;
  }
  shm::NotifyTable* table = shm::get_notify_table();
  if (table == nullptr) {
    std::fprintf(stderr, "[%s][%s]%s\n", "SHM-IF", "write_ssm", "notify table error");
    return -2;
  }
  int written = segment->Write(data, len, 0);
  if (written < 0) return written;
  unsigned long mask = table->Read(id);
  // The result of the send is ignored: the data is already stored, so the write still counts as
  // done.
  if (mask != 0) shm::low_send(id, mask);
  return written;
}

int ssmInterface::read_ssm(ssmID::e_SsmID id, char* buf) {
  shm::PersistenceInterface* segment = shm::get_ssm_table_index(id);
  if (segment == nullptr) return -1;
  return segment->Read(buf);
}

int ssmInterface::set_notify(ssmID::e_SsmID id, unsigned long pid) {
  if (shm::get_ssm_table_index(id) == nullptr) return -1;
  shm::NotifyTable* table = shm::get_notify_table();
  if (table == nullptr) return -1;
  return table->Write(id, pid) == 0 ? 0 : -1;
}

int ssmInterface::sync_data(ssmID::e_SsmID id) {
  shm::PersistenceInterface* segment = shm::get_ssm_table_index(id);
  if (segment == nullptr) return -1;
  if (!segment->persistent()) return -2;
  std::vector<char> buf(segment->size(), 0);
  int len = segment->Read(buf.data());
  // An empty record is refused as well, so it never replaces the saved file.
  if (len <= 0) return -1;
  if (segment->write_emmc(static_cast<unsigned int>(len), buf.data()) != 0) {
    std::fprintf(stderr, "[%s][%s] write_emmc fail\n", "SHM-IF", "sync_data");
    return -1;
  }
  return 0;
}

/*
 * Keeps a word of receiver bits for each segment id in a shared table, and sends the change
 * message for a segment to the receivers in such a word. Write adds bits and Read returns them;
 * both map the table on first use, between wait() and post(). low_send takes the mask as the
 * packet's destination and the segment's path as its payload, so a receiver learns which segment
 * changed but not its new data.
 */
#include <shm/notify_table.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <kipc/kipc_driver.h>
#include <shm/memory_data.h>

namespace shm {

NotifyTable::NotifyTable() : Memory<unsigned long>("NotifyTable", kSize) {}

int NotifyTable::init() { return map(true, "NotifyTable::init"); }

int NotifyTable::Write(int id, unsigned long pid) {
  if (get_table_index(id) == nullptr) return -1;
  if (wait() != 0) return -2;
  int result = m_ptr == nullptr ? init() : 0;
  // Bits are ORed in, so registrations add up and a repeated one changes nothing: 0x4 written over
  // 0x1 gives 0x5.
  if (result == 0) m_ptr[id] |= pid;
  post();
  return result;
}

unsigned long NotifyTable::Read(int id) {
  if (get_table_index(id) == nullptr) return 0;
  if (wait() != 0) return 0;
  unsigned long mask = 0;
  if (m_ptr != nullptr || init() == 0) mask = m_ptr[id];
  post();
  return mask;
}

NotifyTable* get_notify_table() {
  static std::mutex mutex;
  static NotifyTable* table = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (table == nullptr) table = new NotifyTable();
  return table;
}

int low_send(int id, unsigned long mask) {
  const MemoryData* row = get_table_index(id);
  if (row == nullptr) return -1;
  // One sending device per process, opened on first use; a failed open is
  // tried again at the next change (the driver may come up later).
  static std::mutex mutex;
  static int fd = -1;
  std::lock_guard<std::mutex> lock(mutex);
  if (fd < 0) fd = kipc_dev_open(KIPC_SEND_DEVICE, O_WRONLY, 0);
  if (fd < 0) {
    std::fprintf(stderr, "[%s][%s]open failed\n", "SHM-IF", "low_send");
    return -1;
  }
  unsigned int len = static_cast<unsigned int>(std::strlen(row->emmc_path)) + 1;
  if (len > KIPC_MAX_PAYLOAD) {
    std::fprintf(stderr, "[%s]size overflow len : %u\n", "set_lengths", len);
    return -1;
  }
  char payload[KIPC_MAX_BUFFER] = {};
  std::memcpy(payload, row->emmc_path, len);
  kipc_msg_pkt_t packet{};
  packet.src = 0;
  packet.dst = mask;
  packet.len = len;
  // Rounds len + 1 up to a multiple of 512: a len of 30 gives 512, and 512 gives 1024.
  packet.buf_size = ((len + 1 + 511) / 512) * 512;
  packet.data = payload;
  if (kipc_dev_ioctl(fd, KIPC_IOCTL_PACKET, &packet) < 0) {
    std::fprintf(stderr, "[%s][%s]send failed\n", "SHM-IF", "low_send");
    return -1;
  }
  return 0;
}

}  // namespace shm

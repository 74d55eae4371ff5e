// One segment of the table: its shared memory (a u32 with the number of
// valid bytes, then at most `size` data bytes) and, for a persistent
// segment, its eMMC copy (a u32 with the number of bytes, then the bytes).
//
// Threads: every operation takes the segment's semaphore (except Write
// marked as called under it), so any thread of any process may call.
#pragma once

#include <string>

#include <shm/memory.h>
#include <shm/memory_data.h>

namespace shm {

class PersistenceInterface : public Memory<char> {
 public:
  explicit PersistenceInterface(const MemoryData& row);
  ~PersistenceInterface() override;

  // Maps the segment; `flags` O_CREAT creates a missing one. 0, or -1
  // (missing), -2 (sizing), -3 (mapping), -4 (an object of another size).
  int init(int flags);
  // Opens the eMMC file (creating its folders 0775 and, with O_CREAT, the
  // file 0660); 0, or -1 with a line.
  int Open(int flags);
  void Close();
  // Stores at most `size` bytes of `data` and their number. Unless
  // `locked_by_caller`, under the semaphore. The stored length, or -2 (no
  // semaphore), -3 (no mapping).
  int Write(const char* data, unsigned int len, int locked_by_caller);
  // Copies the stored bytes into `buf` (which holds `size` bytes). A missing
  // segment is restored from eMMC when persistent; the length, or -2 (no
  // semaphore), -3 (neither segment nor eMMC copy), -4 (another's object).
  int Read(char* buf);
  // Saves `len` bytes (at most `size`) to the eMMC file; 0, or -1 with a line.
  int write_emmc(unsigned int len, const char* data);
  // Restores the segment from the eMMC file into `buf` and the shared
  // memory; the caller holds the semaphore. The length, or -1 (no file), -2
  // (a file shorter than its length word says).
  int read_emmc(char* buf);
  // As above for a persistent segment only; `result` is the length or -3.
  int read_emmc(int& result, char* buf);
  // Clamps `len` to the size; false (with a line) when it had to.
  bool is_len_valid(unsigned int& len);
  // Reports the access rights of the eMMC folders and file.
  void print_error();

  bool persistent() const { return m_persist == 1; }
  unsigned int size() const { return m_size; }
  const std::string& emmc_path() const { return m_path; }

 private:
  int m_persist;
  int m_emmc_fd = -1;
  std::string m_path;
};

}  // namespace shm

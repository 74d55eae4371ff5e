// Fuzz target of what the shared-memory library reads from outside the
// process: a segment's shared memory (its length word may be anything) and
// an eMMC file (any length word, any size). The first byte picks which; the
// rest becomes the object's or the file's bytes. Reads go into a buffer of
// exactly the segment's size, so any overrun is caught. Runs in a namespace
// (private /dev/shm and /tmp).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <shm/memory_data.h>
#include <shm/persistence_interface.h>

#include "fuzz/fuzz_target.h"

namespace {

const shm::MemoryData& Row() {
  static bool ready = [] {
    setenv("HEADUNIT_FS_ROOT", "/tmp/shm_fuzz", 1);
    // The library tells of every corrupt length word it reads.
    headunit::fuzz::QuietStdioStderr();
    return true;
  }();
  (void)ready;
  return shm::segment_table()[ssmID::SHM_MIRROR_LINK_RW];
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
  if (fd < 0) return;
  if (size > 0 && write(fd, data, size) < 0) std::abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const shm::MemoryData& row = Row();
  if (size == 0) return 0;
  std::unique_ptr<char[]> buf(new char[row.size]);
  shm_unlink(row.name);
  if (data[0] % 2 == 0) {
    // The shared memory as another process left it: exactly the mapping's
    // size (the bytes given, zero-padded or cut), so any length word.
    int fd = shm_open(row.name, O_RDWR | O_CREAT, 0660);
    if (fd < 0 || ftruncate(fd, row.size + 4) != 0) std::abort();
    size_t n = std::min<size_t>(size - 1, row.size + 4);
    if (n > 0 && pwrite(fd, data + 1, n, 0) < 0) std::abort();
    close(fd);
    shm::PersistenceInterface segment(row);
    int len = segment.Read(buf.get());
    if (len > static_cast<int>(row.size)) std::abort();
  } else {
    // The eMMC file after a power cut or a bad flash: anything.
    shm::PersistenceInterface segment(row);
    if (segment.Open(O_RDWR | O_CREAT) == 0) segment.Close();
    WriteFile(segment.emmc_path(), data + 1, size - 1);
    int result = 0;
    segment.read_emmc(result, buf.get());
    if (result > static_cast<int>(row.size) || (result < 0 && result != -3)) std::abort();
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x04\x05\x06\x09\x7f\x80\xff", 9);
  corpus.rounds = 5000;
  return corpus;
}

/*
 * Keeps one record in a shared-memory segment and, for persistent rows, a copy of it in a file. In
 * both places the record is a 4-byte length word followed by the data. Write and Read work on the
 * segment and map it on first use; when Read cannot map it, read_emmc restores the record from the
 * file and refills the segment through Write. write_emmc goes the other way, from a caller's
 * buffer to the file. wait() and post() bracket the work, and a method called inside such a
 * bracket must not wait again.
 */
#include <shm/persistence_interface.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <shm/fs_root.h>

namespace shm {

namespace {

constexpr mode_t kFileMode = 0660;
constexpr mode_t kFolderMode = 0775;

// Reads exactly `len` bytes (a short file is a failure, never a partial
// record).
bool ReadAll(int fd, char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A single write may take fewer bytes than asked, so the loop goes on from where the last one
// ended; an interrupted call is repeated.
bool WriteAll(int fd, const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PersistenceInterface::PersistenceInterface(const MemoryData& row)
    : Memory<char>(row.name, row.size), m_persist(row.persistence), m_path(fs_path(row.emmc_path)) {}

PersistenceInterface::~PersistenceInterface() { Close(); }

int PersistenceInterface::init(int flags) { return map((flags & O_CREAT) != 0, "init"); }

// Cuts len down to the segment size in place and returns false when it had to. Callers that ignore
// the result still go on with the shortened length.
bool PersistenceInterface::is_len_valid(unsigned int& len) {
  if (len <= m_size) return true;
  std::fprintf(stderr, "[%s][%s]%s size overflow # len :%u # max :%u\n", "SHM-IF", "is_len_valid", m_name.c_str(),
               len, m_size);
  len = m_size;
  return false;
}

// Returns the length stored, which is smaller than len when the record was cut, or a negative
// code: -2 when the wait failed, -4 passed on from the mapping, -3 for its other failures. A
// non-zero locked_by_caller means the caller is already between wait() and post(), so both are
// left to it.
int PersistenceInterface::Write(const char* data, unsigned int len, int locked_by_caller) {
  if (!locked_by_caller && wait() != 0) return -2;
  if (m_ptr == nullptr) {
    int result = init(O_CREAT);
    if (result != 0) {
      if (!locked_by_caller) post();
      std::fprintf(stderr, "[%s][%s]%s init fail\n", "SHM-IF", "Write", m_name.c_str());
      return result == -4 ? -4 : -3;
    }
  }
  is_len_valid(len);
  uint32_t stored = len;
  std::memcpy(m_ptr, &stored, sizeof stored);
  if (len > 0 && data != nullptr) std::memcpy(m_ptr + 4, data, len);
  if (!locked_by_caller) post();
  return static_cast<int>(len);
}

// Copies the record without its length word into buf, which must have room for the whole segment
// size because the length is known only here.
int PersistenceInterface::Read(char* buf) {
  if (wait() != 0) return -2;
  if (m_ptr == nullptr) {
    int result = init(O_RDWR);
    // No O_CREAT is passed, so reading does not ask for a new segment. A result of -1 leads to the
    // file copy; restored then becomes the record's length, or stays -3.
    if (result == -1) {
      int restored = -3;
      if (persistent()) read_emmc(restored, buf);
      post();
      return restored;
    }
    if (result != 0) {
      post();
      return result == -4 ? -4 : -3;
    }
  }
  uint32_t stored = 0;
  std::memcpy(&stored, m_ptr, sizeof stored);
  unsigned int len = stored;
  if (!is_len_valid(len)) {
    std::fprintf(stderr, "[%s][%s]%s length word %u is corrupt\n", "SHM-IF", "Read", m_name.c_str(), stored);
  }
  std::memcpy(buf, m_ptr + 4, len);
  post();
  return static_cast<int>(len);
}

int PersistenceInterface::Open(int flags) {
  // The eMMC folders: the root's /data and /data/sharedmemory, created as
  // the head unit's start-up would.
  std::string folder = m_path.substr(0, m_path.rfind('/'));
  // Makes the folders from the top down, since mkdir creates one level at a time: for
  // "/data/sharedmemory" first "/data", then the whole path. The search starts at 1 to skip the
  // leading slash.
  for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "[%s][%s]mkdir %s %s\n", "SHM-IF", "Open", part.c_str(), std::strerror(errno));
      return -1;
    }
    if (slash == std::string::npos) break;
  }
  // Tried without O_CREAT first, so that the branch below knows the file is new and sets the mode
  // on that one alone.
  m_emmc_fd = open(m_path.c_str(), (flags & ~O_CREAT) | O_SYNC | O_CLOEXEC);
  if (m_emmc_fd < 0 && errno == ENOENT && (flags & O_CREAT) != 0) {
    m_emmc_fd = open(m_path.c_str(), flags | O_EXCL | O_SYNC | O_CLOEXEC, kFileMode);
    // open's mode passes through the umask: give the group its rights. An
    // existing file keeps its mode.
    if (m_emmc_fd >= 0 && fchmod(m_emmc_fd, kFileMode) != 0) {
      std::fprintf(stderr, "[%s][%s]chmod fail %s for %s desc : %s in %d\n", "SHM-IF", "after_open", m_path.c_str(),
                   m_name.c_str(), std::strerror(errno), __LINE__);
    }
  }
  if (m_emmc_fd < 0) {
    if (errno != ENOENT) print_error();
    return -1;
  }
  return 0;
}

void PersistenceInterface::Close() {
  if (m_emmc_fd >= 0) close(m_emmc_fd);
  m_emmc_fd = -1;
}

// Waits by itself, so it must not be called between wait() and post(). The file is overwritten
// from its start and cut afterwards: a 10-byte record over a 100-byte one leaves 14 bytes, with no
// rest of the old data.
int PersistenceInterface::write_emmc(unsigned int len, const char* data) {
  if (wait() != 0) return -1;
  is_len_valid(len);
  int result = Open(O_RDWR | O_CREAT);
  if (result == 0) {
    uint32_t stored = len;
    if (!WriteAll(m_emmc_fd, reinterpret_cast<const char*>(&stored), sizeof stored) ||
        !WriteAll(m_emmc_fd, data, len) || ftruncate(m_emmc_fd, static_cast<off_t>(sizeof stored + len)) != 0) {
      std::fprintf(stderr, "[%s][%s]%s write fail %s\n", "SHM-IF", "write_emmc", m_path.c_str(), std::strerror(errno));
      result = -1;
    }
  } else {
    std::fprintf(stderr, "[%s][%s]%s open fail\n", "SHM-IF", "write_emmc", m_path.c_str());
  }
  Close();
  post();
  return result;
}

// Expects the caller to hold the wait, as Read does. Returns the length, -1 when the file cannot
// be opened, -2 when it is too short or unreadable, or the code of a failed Write.
int PersistenceInterface::read_emmc(char* buf) {
  if (Open(O_RDWR) != 0) return -1;
  uint32_t stored = 0;
  if (!ReadAll(m_emmc_fd, reinterpret_cast<char*>(&stored), sizeof stored)) {
    std::fprintf(stderr, "[%s][%s]%s data length read fail %s\n", "SHM-IF", "read_emmc", m_path.c_str(),
                 std::strerror(errno));
    Close();
    return -2;
  }
  unsigned int len = stored;
  is_len_valid(len);
  // Read into a scratch buffer first: a file shorter than its length word
  // says changes neither the caller's buffer nor the segment.
  std::vector<char> bytes(len);
  if (!ReadAll(m_emmc_fd, bytes.data(), len)) {
    std::fprintf(stderr, "[%s][%s]%s data read fail %s\n", "SHM-IF", "read_emmc", m_path.c_str(),
                 std::strerror(errno));
    Close();
    return -2;
  }
  Close();
  if (len > 0) std::memcpy(buf, bytes.data(), len);
  int written = Write(bytes.data(), len, 1);
  return written < 0 ? written : static_cast<int>(len);
}

int PersistenceInterface::read_emmc(int& result, char* buf) {
  result = -3;
  if (!persistent()) return result;
  int len = read_emmc(buf);
  if (len >= 0) result = len;
  return result;
}

void PersistenceInterface::print_error() {
  std::string data = fs_path("/data");
  std::string folder = fs_path("/data/sharedmemory");
  for (const std::string& path : {data, folder, m_path}) {
    std::fprintf(stderr, "[%s][%s]%s F_OK : %d, R_OK : %d, W_OK : %d, X_OK : %d\n", "SHM-IF", "print_error",
                 path.c_str(), access(path.c_str(), F_OK), access(path.c_str(), R_OK), access(path.c_str(), W_OK),
                 access(path.c_str(), X_OK));
  }
}

}  // namespace shm

/*
 * Opens a named semaphore in the constructor and maps the shared-memory object of the same name
 * when a derived class calls map. For both, exclusive creation is tried separately from plain
 * opening, so the one process that creates an object sets its mode and, for memory, its size,
 * while the others take it as it is. Callers put wait and post around their access to the mapping;
 * map itself takes no semaphore. The destructor undoes only what succeeded.
 */
#include <shm/memory.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace shm {

namespace {

constexpr mode_t kMode = 0660;
constexpr int kWaitSeconds = 15;

}  // namespace

template <typename T>
Memory<T>::Memory(const char* name, unsigned int size) : m_name(name), m_size(size) {
  // O_EXCL shows whether this process is the creator; only then is the mode set. The initial value
  // 1 lets one holder in at a time.
  m_sem = sem_open(m_name.c_str(), O_CREAT | O_EXCL, kMode, 1);
  if (m_sem != SEM_FAILED) {
    // sem_open's mode passes through the umask: give the group its rights.
    std::string file = "/dev/shm/sem." + m_name;
    if (chmod(file.c_str(), kMode) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "[%s][%s]chmod fail %s for %s desc : %s in %d\n", "SHM-IF", "Memory", file.c_str(),
                   m_name.c_str(), std::strerror(errno), __LINE__);
    }
    return;
  }
  // An existing semaphore keeps its current count, so one held by another process stays held.
  if (errno == EEXIST) m_sem = sem_open(m_name.c_str(), 0);
  if (m_sem == SEM_FAILED) {
    std::fprintf(stderr, "[%s][%s] O_CREAT error  %s in%s\n", "SHM-IF", "Memory", std::strerror(errno),
                 m_name.c_str());
  }
}

template <typename T>
Memory<T>::~Memory() {
  if (m_ptr != nullptr && munmap(m_ptr, m_size + 4) != 0) {
    std::fprintf(stderr, "[%s][%s]%s Error un-mmapping\n", "SHM-IF", "~Memory", m_name.c_str());
  }
  // m_fd is set only by a successful map, so an object never mapped here is not unlinked.
  if (m_fd >= 0) {
    close(m_fd);
    if (shm_unlink(m_name.c_str()) != 0) {
      std::fprintf(stderr, "[%s][%s]%s shm_unlink error\n", "SHM-IF", "~Memory", m_name.c_str());
    }
  }
  if (m_sem != SEM_FAILED) sem_close(m_sem);
}

template <typename T>
int Memory<T>::wait() {
  if (m_sem == SEM_FAILED) {
    std::fprintf(stderr, "[%s][%s] %s in  %s\n", "SHM-IF", "wait", "no semaphore", m_name.c_str());
    return -1;
  }
  timespec deadline{};
  // sem_timedwait takes an absolute CLOCK_REALTIME time. It is computed once, so retries after a
  // signal do not extend the 15 seconds.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kWaitSeconds;
  while (sem_timedwait(m_sem, &deadline) != 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "[%s][%s] %s in  %s\n", "SHM-IF", "wait", std::strerror(errno), m_name.c_str());
    return -1;
  }
  return 0;
}

template <typename T>
int Memory<T>::post() {
  if (m_sem == SEM_FAILED || sem_post(m_sem) != 0) {
    std::fprintf(stderr, "[%s][%s] %s in  %s\n", "SHM-IF", "post", m_sem == SEM_FAILED ? "no semaphore" : std::strerror(errno),
                 m_name.c_str());
    return -1;
  }
  return 0;
}

template <typename T>
int Memory<T>::map(bool create, const char* function) {
  // With 8-byte elements the notify table has 306 * 8 = 2448 bytes, so 2452 are mapped.
  const size_t bytes = static_cast<size_t>(m_size) + 4;
  bool created = false;
  int fd = shm_open(m_name.c_str(), O_RDWR, kMode);
  if (fd < 0 && errno == ENOENT && create) {
    // If several processes get here together, O_EXCL lets one create and size the object; the rest
    // fall through to opening it.
    fd = shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, kMode);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd = shm_open(m_name.c_str(), O_RDWR, kMode);  // another process was first
    }
  }
  if (fd < 0) return -1;
  if (created) {
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      std::fprintf(stderr, "[%s][%s]%s ftruncate error\n", "SHM-IF", function, m_name.c_str());
      close(fd);
      // Without the unlink, an object of the wrong size would stay and later calls would end in
      // -4.
      shm_unlink(m_name.c_str());
      return -2;
    }
    // The umask may have cut the mode given to shm_open, so it is set again.
    fchmod(fd, kMode);
  } else {
    // Another process may have created the object and not sized it yet, or
    // an object of that name may be somebody else's: never map past its end.
    struct stat info {};
    if (fstat(fd, &info) != 0 || static_cast<size_t>(info.st_size) < bytes) {
      std::fprintf(stderr, "[%s][%s]%s has %lld bytes, not %zu\n", "SHM-IF", function, m_name.c_str(),
                   static_cast<long long>(info.st_size), bytes);
      close(fd);
      return -4;
    }
  }
  void* ptr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (ptr == MAP_FAILED) {
    close(fd);
    // An object that was already there belongs to others too and is left in place.
    if (created) shm_unlink(m_name.c_str());
    std::fprintf(stderr, "[%s][%s]%s mmap error\n", "SHM-IF", function, m_name.c_str());
    return -3;
  }
  m_fd = fd;
  m_ptr = static_cast<T*>(ptr);
  return 0;
}

// The member bodies are in this .cpp, so another element type needs its own instantiation here or
// it will not link.
template class Memory<char>;
template class Memory<unsigned long>;

}  // namespace shm

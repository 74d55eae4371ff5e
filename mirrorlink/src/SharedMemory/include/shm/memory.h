// A named POSIX shared-memory object and the named semaphore of the same name
// that guards it between processes. Base of the segments and the notify
// table; T is the element type of the mapping.
//
// Created objects (semaphore, shared memory) get mode 0660: the head unit's
// processes share a group, nobody else may read or rewrite the settings.
// Existing objects keep their mode.
#pragma once

#include <semaphore.h>

#include <string>

namespace shm {

template <typename T>
class Memory {
 public:
  // Opens (creating it with value 1 when missing) the semaphore `name`; the
  // object itself is mapped on first use by the derived class.
  Memory(const char* name, unsigned int size);
  // Unmaps, unlinks the shared-memory object and closes the semaphore.
  virtual ~Memory();

  // Takes the semaphore, waiting at most 15 seconds; 0, or -1 with a line.
  int wait();
  // Gives the semaphore back; 0, or -1 with a line.
  int post();

  const std::string& name() const { return m_name; }

 protected:
  // Maps size + 4 bytes of the object. With `create` a missing object is
  // created, sized and given mode 0660; without it a missing object gives
  // -1. An object smaller than the mapping gives -4 (it is not ours to
  // resize). -2 sizing, -3 mapping failures.
  int map(bool create, const char* function);

  std::string m_name;
  sem_t* m_sem = SEM_FAILED;
  unsigned int m_size;
  int m_fd = -1;
  T* m_ptr = nullptr;
};

}  // namespace shm

// The engine's task source: the objects created for one request attach to
// it while they work, and a cancellation reaches each of them.

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxSingleInterfaceObject.h"

namespace {

const DaxLogEx::Description kTaskSourceLogDescription = {"Velmora/engine/tasksource", "DaxTaskSource", 0};
DaxLogEx::Logger s_taskSourceLog(kTaskSourceLogDescription);

// Answers only to its own engine's cancel call, never through an interface.
const char kTaskSourceImplId[] = "DaxTaskSourceImpl";

// Each entry in m_tasks owns one reference, taken in Attach and given up in Detach or the
// destructor. m_state stays DAX_OK until the first Cancel and then keeps that code, so a cancelled
// source cannot be used again.
class DaxTaskSource final : public DaxSingleInterfaceObject<IDaxTaskSource> {
 public:
  ~DaxTaskSource() override {
    for (IDaxUnknown* task : m_tasks) task->Release();
  }

  VelmoraError QueryInterface(void** out, const char* iid) override {
    // Compares addresses, not text: an equal string from elsewhere does not match, only this array
    // itself.
    if (iid == kTaskSourceImplId) {
      if (!out) return DAXERR_INVALID_ARG;
      AddRef();
      *out = static_cast<IDaxTaskSource*>(this);
      return DAX_OK;
    }
    return DaxSingleInterfaceObject<IDaxTaskSource>::QueryInterface(out, iid);
  }

  VelmoraError Attach(IDaxUnknown* task) override {
    if (!task) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    // After a cancellation a new task is refused with the cancel code, since Cancel has already
    // taken its list and would not reach it.
    if (m_state) return m_state;
    try {
      m_tasks.push_back(task);
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    // Taken only once the push has succeeded, so a failed Attach leaves the task's count
    // unchanged. A task attached twice has two entries and needs two Detach calls.
    task->AddRef();
    return DAX_OK;
  }

  VelmoraError Detach(IDaxUnknown* task) override {
    IDaxUnknown* found = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = std::find(m_tasks.begin(), m_tasks.end(), task);
      if (it == m_tasks.end()) return DAXERR_NOT_FOUND;
      found = *it;
      m_tasks.erase(it);
    }
    found->Release();  // outside the lock: it may be the task's last reference
    return DAX_OK;
  }

  VelmoraError GetState() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
  }

  VelmoraError Cancel(VelmoraError code) {
    std::vector<IDaxUnknown*> tasks;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The first code wins; a later Cancel succeeds without calling the tasks again.
      if (m_state) return DAX_OK;
      m_state = code;
      try {
        tasks = m_tasks;
      } catch (const std::bad_alloc&) {
        return DAXERR_OUT_OF_MEMORY;
      }
      // Keeps each task alive through the loop below even if it is detached meanwhile.
      for (IDaxUnknown* task : tasks) task->AddRef();
    }
    // The tasks are called without the lock: a task detaches itself from
    // inside its Cancel.
    for (IDaxUnknown* task : tasks) {
      void* view = nullptr;
      // IDaxVfs is only the fallback, so a task that offers both interfaces gets one Cancel.
      if (task->QueryInterface(&view, IDaxVfsCancelable::iid) == DAX_OK) {
        static_cast<IDaxVfsCancelable*>(view)->Cancel();
        static_cast<IDaxVfsCancelable*>(view)->Release();
      } else if (task->QueryInterface(&view, IDaxVfs::iid) == DAX_OK) {
        static_cast<IDaxVfs*>(view)->Cancel();
        static_cast<IDaxVfs*>(view)->Release();
      } else {
        DAXLOG(s_taskSourceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Cancel(): task 0x%p cannot be cancelled", this,
               static_cast<void*>(task));
      }
      task->Release();
    }
    return DAX_OK;
  }

 private:
  std::mutex m_mutex;  // guards m_tasks and m_state
  std::vector<IDaxUnknown*> m_tasks;
  VelmoraError m_state = DAX_OK;
};

}  // namespace

VelmoraError DaxCreateTaskSource(IDaxTaskSource** source) {
  if (!source) return DAXERR_INVALID_ARG;
  *source = new (std::nothrow) DaxTaskSource;
  return *source ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

VelmoraError DaxCancelTaskSource(IDaxTaskSource* source, VelmoraError code) {
  // DAX_OK is refused because in m_state it means not cancelled, and Attach would go on accepting
  // tasks.
  if (!source || code == DAX_OK) return DAXERR_INVALID_ARG;
  void* impl = nullptr;
  VelmoraError err = source->QueryInterface(&impl, kTaskSourceImplId);
  if (err) return err;
  // The void pointer was made from an IDaxTaskSource pointer, so it must go back through that type
  // before the downcast.
  auto* own = static_cast<DaxTaskSource*>(static_cast<IDaxTaskSource*>(impl));
  err = own->Cancel(code);
  own->Release();
  return err;
}

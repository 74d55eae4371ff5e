#ifndef DAX_VFS_IAP_REGISTRY_H
#define DAX_VFS_IAP_REGISTRY_H

#include "DaxLogEx.h"
#include "IDaxIAPDevice.h"

/// Disconnects the device registered under device_name (class
/// "DaxIAPDevice") from the engine's device registry, as a front end made
/// with the lifecycle flag does when it goes: nothing when the registry no
/// longer has it. device stays the caller's reference. log and who (the
/// caller's name in the lines, such as "DestroyDevice") place the lines in
/// the caller's log; owner is the object that asks.
void DaxVfsIAPDisconnectDevice(IDaxIAPDevice* device, const char* device_name, const DaxLogEx::Logger& log,
                               const void* owner, const char* who);

/// Keeps a front end attached to its request's task source while it is
/// made, and detaches it on every exit.
class DaxVfsIAPTaskAttachment {
 public:
  DaxVfsIAPTaskAttachment() : m_source(nullptr), m_task(nullptr) {}
  ~DaxVfsIAPTaskAttachment() {
    if (m_source) m_source->Detach(m_task);
  }
  DaxVfsIAPTaskAttachment(const DaxVfsIAPTaskAttachment&) = delete;
  DaxVfsIAPTaskAttachment& operator=(const DaxVfsIAPTaskAttachment&) = delete;
  /// Attaches task to source (none: 0): 0, or the source's refusal.
  VelmoraError Attach(IDaxTaskSource* source, IDaxUnknown* task) {
    if (!source) return DAX_OK;
    VelmoraError err = source->Attach(task);
    if (!err) {
      m_source = source;
      m_task = task;
    }
    return err;
  }
  /// 0 while the task goes on (or there is none), else its cancellation code.
  VelmoraError State() { return m_source ? m_source->GetState() : DAX_OK; }

 private:
  IDaxTaskSource* m_source;
  IDaxUnknown* m_task;
};

#endif  // DAX_VFS_IAP_REGISTRY_H

#ifndef DAX_MTP_LINK_H
#define DAX_MTP_LINK_H

// Serialises all traffic with one MTP device. The link owns the PTP layer
// (DaxMTPLibImpl) and two threads: the command thread runs posted
// operations one at a time, highest priority first (equal priorities in
// posting order), and hands each back through the transaction table; the
// event thread reads PTP events from the interrupt endpoint and forwards
// them to the sink.
//
// Locking: the device object's mutex guards the queue, the current
// operation, the state and the transaction table. Create, OpenMTPDevice,
// PostOp, CancelOps and CloseMTPDevice are called with it held
// (CloseMTPDevice releases it while it joins the threads). Transactions,
// event reads and every sink call run without it, so a sink may take it.

#include <pthread.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxMTPBase.h"
#include "DaxMTPOp.h"
#include "DaxMTPTransactions.h"
#include "DaxSignal.h"
#include "DaxString.h"
#include "DaxThread.h"
#include "DaxTypes.h"

class DaxMTPLibImpl;
struct DaxMTPDeviceInfo;

/// What the link reports of the device, from its command and event
/// threads, without the mutex held. Arguments are the event's first
/// parameter.
class IDaxMTPLinkEvents {
 public:
  virtual ~IDaxMTPLinkEvents() {}
  virtual void OnCancelTransaction() = 0;
  virtual void OnObjectAddedEvent(uint32_t handle) = 0;
  virtual void OnObjectRemoved(uint32_t handle) = 0;
  virtual void OnStoreAdded(uint32_t storageId) = 0;
  virtual void OnStoreRemoved(uint32_t storageId) = 0;
  virtual void OnDevicePropChanged(uint32_t property) = 0;
  virtual void OnObjectInfoChanged(uint32_t handle) = 0;
  virtual void OnDeviceInfoChanged() = 0;
  virtual void OnRequestObjectTransfer(uint32_t handle) = 0;
  virtual void OnStoreFull(uint32_t storageId) = 0;
  virtual void OnDeviceReset() = 0;
  virtual void OnStorageInfoChanged(uint32_t storageId) = 0;
  /// The first of a run of failed event reads, and event 0x8001.
  virtual void OnEventReadFailed() = 0;
  /// The device is gone (30), or an operation failed with 24, 26, 30, 200 or 201.
  virtual void OnDeviceError(VelmoraError error) = 0;
};

class DaxMTPLink {
 public:
  enum State : int32_t { eNone = 0, eStarting = 1, eRunning = 2, eFailed = 3, eStopped = 4 };

  DaxMTPLink();
  /// Destroys the PTP layer, the conditions and what is still queued
  /// (CloseMTPDevice first: the threads must have ended).
  virtual ~DaxMTPLink();
  DaxMTPLink(const DaxMTPLink&) = delete;
  DaxMTPLink& operator=(const DaxMTPLink&) = delete;

  /// Makes the conditions and the device handle (no session yet): 0, 11
  /// without a sink or table, 13 when created already, 12, or the
  /// handle's error. mutex, transactions and sink are borrowed.
  VelmoraError Create(const char* url, const char* uuid, const DaxMTPDevAttrs& attributes, pthread_mutex_t* mutex,
                      DaxMTPTransactions* transactions, IDaxMTPLinkEvents* sink);
  /// GetDeviceInfo on the caller's thread (before the session opens): 0, 13, or its error.
  VelmoraError GetDeviceInfo(uint32_t timeoutMs, DaxMTPDeviceInfo* out);
  /// Rebuilds the device handle; only in eStarting (else 13).
  VelmoraError ReOpen();
  /// Opens the session and starts both threads: 0, 13 outside eStarting,
  /// the session's error, or 12 when a thread cannot start.
  VelmoraError OpenMTPDevice(uint32_t timeoutMs);
  /// Queues op: 0, 30 unless running, 12.
  VelmoraError PostOp(const DaxMTPOpRef& op);
  /// Returns owner's queued operations (and its running object-handle
  /// listing) to the transaction table with 14: 0, or 11 for no owner.
  VelmoraError CancelOps(void* owner);
  /// Ends queued operations with 14, cancels the running one, closes the
  /// session and joins both threads: 0.
  VelmoraError CloseMTPDevice();
  /// The device's USB identity: 0, or 13 without a device handle.
  VelmoraError GetUSBAttrs(uint16_t* vid, uint16_t* pid, DaxString* product, DaxString* manufacturer,
                           DaxString* serial);
  /// Running: operations are accepted (mutex held).
  bool IsRunning() const { return m_state == eRunning; }
  /// The state (mutex held).
  State GetState() const { return m_state; }
  /// True while the command thread executes an operation (mutex held).
  bool IsExecuting() const { return static_cast<bool>(m_current); }

 protected:
  /// The PTP layer a link gets (tests may give their own).
  virtual DaxMTPLibImpl* NewLib();

 private:
  static int32_t CommandThreadEntry(void* self);
  static int32_t EventThreadEntry(void* self);
  void CommandThreadProc();
  void EventThreadProc();
  void DispatchEvent(uint16_t code, uint32_t param);
  VelmoraError InsertOp(const DaxMTPOpRef& op);

  DaxArray<DaxMTPOpRef> m_queue;  ///< guarded by *m_mutex
  pthread_mutex_t* m_mutex;
  DaxMonotonicCondition m_commandCondition;
  DaxMonotonicCondition m_eventCondition;
  DaxThread m_commandThread;
  DaxThread m_eventThread;
  volatile State m_state;  ///< guarded by *m_mutex
  DaxMTPLibImpl* m_lib;    ///< owned
  DaxMTPOpRef m_current;   ///< guarded by *m_mutex
  IDaxMTPLinkEvents* m_sink;
  DaxMTPTransactions* m_transactions;
  DaxString m_url;
  DaxMTPDevAttrs m_attributes;
  DaxString m_uuid;
  bool m_hasUuid;
};

#endif  // DAX_MTP_LINK_H

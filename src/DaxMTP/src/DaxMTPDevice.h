#ifndef DAX_MTP_DEVICE_H
#define DAX_MTP_DEVICE_H

// The one object per attached MTP device that all folder and file objects
// of the device share (made by the engine's device registry through
// DaxCreateVfsMTPDevice). It owns the link and the transaction table, runs
// the opening exchange once, decides from the DeviceInfo which operations
// it may use, turns requests into operation objects, and owns the device
// thread that turns MTP events into coalesced change notifications.
//
// Locking: m_mutex guards every field below that is not marked otherwise,
// and the link's queue and the transaction table as well. Every
// IDaxMTPDevice operation and event handler holds it for its whole run;
// every wait (Connect on m_stateCond, a transaction's wait, the device
// thread's wait, the close's joins) releases it. m_cacheMutex guards only
// the descriptor cache and is never held with m_mutex by this object.
// Sinks are fired with m_mutex held: they must not call back synchronously.
//
// The mutex, the conditions and the link live until the destructor: the
// registry's Disconnect deletes the device while folder and file objects
// may still hold it, and their later calls must find it closed (30).

#include <pthread.h>
#include <stdint.h>


#include "DaxArray.h"
#include "DaxDeviceClass.h"
#include "DaxMTPBase.h"
#include "DaxMTPDevCommon.h"
#include "DaxMTPLink.h"
#include "DaxMTPOps.h"
#include "DaxMTPTransactions.h"
#include "DaxMap.h"
#include "DaxSignal.h"
#include "DaxString.h"
#include "DaxThread.h"
#include "IDaxMTPDevice.h"

class DaxMTPDevice : public DaxDeviceClass,
                     public IDaxMTPDevice,
                     public IDaxMTPLinkEvents,
                     public IDaxMTPPropDescCache {
 public:
  enum State : int32_t { eIdle = 0, eConnecting = 1, eConnected = 2, eClosed = 3 };

  /// The device type word of the device root.
  static constexpr uint32_t kRootType = 0x38B4022A;

  DaxMTPDevice();
  DAX_UNKNOWN_FORWARD(DaxDeviceClass)

  /// "DaxMTPDevice": the registry's class name.
  const char* GetClassName() override { return "DaxMTPDevice"; }
  /// Makes the locks, the table and the link for the attributes' URL:
  /// 0, 11 (empty URL), 12, 13, 30 (no such USB device).
  VelmoraError Create(DaxClassAttributes& attributes) override;
  /// Closes the device and drops subscriptions and pending events; the
  /// locks and the link stay until the destructor. Returns 0.
  VelmoraError Delete() override;

  // IDaxMTPDevice (see there).
  void Disconnect() override;
  bool IsPartialReadSupported() override;
  VelmoraError Read(uint32_t storage, uint32_t* handle, const char* url, uint8_t* buffer, uint64_t offset,
                    uint64_t count, uint32_t* read, void* requester) override;
  VelmoraError BlockRead(void* requester) override;
  void UnblockRead(void* requester) override;
  VelmoraError Connect(void* requester) override;
  VelmoraError AttachVfs(void* requester) override;
  void DetachVfs(void* requester) override;
  VelmoraError AttachEvents(const char* url, IDaxEventSink* sink) override;
  VelmoraError DetachEvents(IDaxEventSink* sink) override;
  VelmoraError BrowseEx(const char* url, void* requester, IDaxPool* pool, uint32_t* handle) override;
  VelmoraError GetFileInfo(const char* url, void* requester, IDaxPool* pool, uint32_t* handle) override;
  VelmoraError GetTypeEx(const char* url, void* requester, uint32_t* type) override;
  VelmoraError Cancel(void* requester) override;
  void Enable(void* requester) override;

  // IDaxMTPLinkEvents: the link's threads, without the mutex.
  void OnCancelTransaction() override {}
  void OnObjectAddedEvent(uint32_t handle) override;
  void OnObjectRemoved(uint32_t handle) override;
  void OnStoreAdded(uint32_t storageId) override;
  void OnStoreRemoved(uint32_t storageId) override;
  void OnDevicePropChanged(uint32_t) override {}
  void OnObjectInfoChanged(uint32_t handle) override;
  void OnDeviceInfoChanged() override {}
  void OnRequestObjectTransfer(uint32_t) override {}
  void OnStoreFull(uint32_t storageId) override;
  void OnDeviceReset() override;
  void OnStorageInfoChanged(uint32_t) override {}
  void OnEventReadFailed() override;
  void OnDeviceError(VelmoraError error) override;

  // IDaxMTPPropDescCache: the link's command thread.
  VelmoraError Get(uint16_t format, DaxMTPPropDescMap* out) override;
  VelmoraError Update(uint16_t format, const DaxMTPPropDescMap& descriptors) override;

  /// The state (for tests and the host's trace; takes the mutex).
  State GetState();
  /// Change signals the device thread has worked through so far (for tests
  /// that move a test clock only once a signal is in; takes the mutex).
  uint32_t ProcessedSignals();
  /// The long and short transaction time-outs in use (for tests; takes the mutex).
  void GetTimeouts(uint32_t* longMs, uint32_t* shortMs);

 protected:
  ~DaxMTPDevice() override;

 private:
  struct AttachedVfs {
    void* requester;
    bool cacheValid;
    uint32_t cacheParent;
    DaxMTPIdArray cacheHandles;
  };
  struct UpdatedSignal {
    uint32_t storage;
    uint32_t handle;
    uint8_t added;
  };
  struct Subscription {
    uint32_t storage;
    uint32_t handle;
    DaxArray<IDaxEventSink*> sinks;  ///< each holds a reference
    DaxMTPIdArray children;          ///< sorted ascending
  };
  struct PendingEvent {
    IDaxEventSink* sink;  ///< holds a reference
    uint64_t firstMs;
    uint64_t lastMs;
  };
  /// A browse's range: 1-based start and count (0xFFFFFFFF: all).
  struct Range {
    uint32_t start;
    uint32_t count;
  };
  struct Expected {
    uint32_t handle = 0;
    uint64_t size = 0;
    bool hasSize = false;
    uint32_t time = 0;
    bool hasTime = false;
  };
  typedef DaxMap<uintptr_t> RequesterSet;  ///< requesters by address
  typedef DaxMap<uint16_t, DaxMTPPropDescMap*> DescCache;

  // Opening exchange and common machinery (DaxMTPDevice.cpp).
  VelmoraError InitAttrs(IDaxOptions* options);
  VelmoraError OpenExchange();
  /// Replaces a link whose session opened in a failed exchange (the link
  /// opens only once).
  VelmoraError RenewLink();
  void InitDeviceInfo();
  VelmoraError RetrieveFriendlyName();
  VelmoraError RetrieveObjectPropsSupported();
  VelmoraError ExecuteOp(int32_t trx, const DaxMTPOpRef& op);
  /// Posts op in trx (not checked against cancellation): 0 or the error.
  VelmoraError PostBatchOp(int32_t trx, const DaxMTPOpRef& op);
  /// Waits until trx has nothing pending: counted results and the first 14 or 30.
  VelmoraError WaitBatch(int32_t trx, uint32_t* counted, VelmoraError* stopping);
  void CloseImpl();
  bool IsCancelled(void* requester) const;
  bool Usable() const { return m_state == eConnected && m_pMTPLink && m_pMTPLink->IsRunning(); }
  AttachedVfs* FindAttached(void* requester);
  void FireToAll(const DaxEvent& event);
  void FireTo(IDaxEventSink* sink, const DaxEvent& event);
  static int32_t DeviceThreadEntry(void* self);
  void DeviceThreadProc();
  void WaitWork(uint64_t ms);

  // Browsing (DaxMTPDeviceBrowse.cpp).
  bool MetadataMode(const DaxString& url) const;
  VelmoraError GetVfsTypeImpl(const DaxString& url, uint32_t* type) const;
  VelmoraError BrowseStorages(const Range& range, void* requester, IDaxPool* pool);
  VelmoraError BrowseFolder(uint32_t storage, uint32_t handle, void* requester, bool isMM, bool mdComplete,
                            const DaxString& namedPath, const DaxString& url, bool playlist, const Range& range,
                            IDaxPool* pool, uint32_t* outHandle);
  VelmoraError RetrieveChildHandles(int32_t trx, void* requester, uint32_t storage, uint32_t parent, bool playlist,
                                    DaxMTPIdArray* out);
  VelmoraError RetrieveObjectInfos(int32_t trx, void* requester, const char* folderPath, uint32_t start,
                                   uint32_t total, const uint32_t* handles, uint32_t count, bool optional,
                                   IDaxPool* pool);
  VelmoraError RetrieveObjectProps(int32_t trx, void* requester, const char* folderPath, uint32_t start,
                                   uint32_t total, const uint32_t* handles, uint32_t count, bool mdComplete,
                                   IDaxPool* pool);
  VelmoraError RetrieveOptionalProperties(int32_t trx, void* requester, uint32_t first, uint32_t last,
                                          IDaxPool* pool);
  VelmoraError RetrieveNumObjects(int32_t trx, uint32_t storage, uint32_t* count);
  VelmoraError CreateMetadataOfDeviceExceptPath(uint32_t item, IDaxPool* pool);
  VelmoraError GetFileInfoImpl(const DaxString& url, void* requester, IDaxPool* pool, uint32_t* outHandle);
  VelmoraError GetStorageInfoImpl(uint32_t storage, void* requester, IDaxPool* pool);
  VelmoraError GetObjectInfoImpl(const DaxString& url, void* requester, uint32_t storage, uint32_t handle,
                                 const DaxString& namedPath, uint32_t lastModified, IDaxPool* pool,
                                 uint32_t* outHandle);
  VelmoraError ReadThumbnail(uint32_t handle, DaxArray<uint8_t>* bytes);
  VelmoraError GetRawObjectInfo(int32_t trx, void* requester, uint32_t handle, DaxMTPObjectInfo* info);
  VelmoraError ResolvePath(int32_t trx, void* requester, uint32_t storage, const DaxString& namedPath,
                           const DaxString& url, uint32_t* outHandle);
  VelmoraError VerifyPath(int32_t trx, void* requester, const DaxArray<DaxString*>& parts, const Expected& expected,
                          uint32_t* outHandle);
  VelmoraError ResolvePathFromRoot(int32_t trx, void* requester, uint32_t storage,
                                   const DaxArray<DaxString*>& parts, const Expected& expected, uint32_t* outHandle);
  VelmoraError InitializeSamsungDevices(int32_t trx);
  static VelmoraError SetIndexAndCountToPool(IDaxPool* pool, uint32_t index, uint32_t count, uint32_t total);

  // Events (DaxMTPDeviceEvents.cpp).
  void PostUpdatesSignalImpl(uint32_t storage, uint32_t handle, bool added);
  void InvalidateHandleCaches();
  void ThreadProcessSignalsImpl();
  void GetHitSubscribe(const UpdatedSignal& signal, DaxArray<IDaxEventSink*>* hits);
  void AddPendingEvents(const DaxArray<IDaxEventSink*>& sinks);
  uint64_t GetExpireTimeOfEvent(const PendingEvent& event, uint64_t now) const;
  void ThreadProcessEventsImpl();
  Subscription* FindSubscription(uint32_t storage, uint32_t handle);
  void RecordChildren(uint32_t storage, uint32_t handle, const DaxMTPIdArray& children);

  DaxArray<PendingEvent> m_pendingEvents;
  volatile State m_state;
  DaxString m_url;
  DaxMTPLink* m_pMTPLink;
  bool m_deviceInfoValid;
  DaxMTPDeviceInfo m_deviceInfo;
  DaxMTPDevAttrs m_devAttrs;
  DaxMTPCodeArray m_supportedProps;
  uint32_t m_changeTime;
  uint32_t m_totalObjects;
  bool m_samsungInitDone;
  DaxString m_optionString;
  bool m_nativeMetadataOption;
  bool m_samsungNoMetadata;
  DaxArray<UpdatedSignal> m_signals;
  DaxString m_usbProduct;
  DaxString m_usbManufacturer;
  DaxString m_usbSerial;
  DaxString m_friendlyName;
  uint16_t m_usbVendorId;
  uint16_t m_usbProductId;
  bool m_canPartialRead;
  bool m_canReferences;
  bool m_canPropList;
  bool m_canPropsSupported;
  bool m_canPropDesc;
  bool m_canFriendlyName;
  bool m_canNumObjects;
  bool m_canVendor9503;
  bool m_nativeMetadata;
  bool m_hasPropObjectSize;
  bool m_hasPropHidden;
  bool m_hasPropPUOID;
  bool m_objectEvents;
  uint32_t m_longTimeoutMs;
  uint32_t m_shortTimeoutMs;
  DaxArray<Subscription*> m_subscriptions;
  RequesterSet m_blockedReaders;
  RequesterSet m_cancelledRequesters;
  pthread_mutex_t m_mutex;
  int m_mutexStatus;
  DaxMonotonicCondition m_workCond;
  DaxMonotonicCondition m_stateCond;
  DaxThread m_thread;
  bool m_threadStarted;
  DaxMTPTransactions* m_pTransactions;
  pthread_mutex_t m_cacheMutex;  ///< guards m_propDescCache only
  int m_cacheMutexStatus;
  DescCache m_propDescCache;
  DaxArray<AttachedVfs*> m_attachedVfs;
  volatile int32_t m_deleted;
  uint32_t m_processedSignals;
};

#endif  // DAX_MTP_DEVICE_H

#ifndef DAX_IAP_DEVICE_H
#define DAX_IAP_DEVICE_H

#include <pthread.h>

#include "DaxArray.h"
#include "DaxDeviceClass.h"
#include "DaxIAPAppDiscovery.h"
#include "DaxIAPAssistiveTouch.h"
#include "DaxIAPBluetoothPairing.h"
#include "DaxIAPBluetoothUpdates.h"
#include "DaxIAPCommunications.h"
#include "DaxIAPDestinationInfo.h"
#include "DaxIAPEAPSessions.h"
#include "DaxIAPLocationInfo.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPOOBBTPairing.h"
#include "DaxIAPPowerUpdates.h"
#include "DaxIAPProtocolDevices.h"
#include "DaxIAPRouteGuidance.h"
#include "DaxIAPVehicleStatus.h"
#include "DaxIAPVoiceOver.h"
#include "DaxIAPWiFiInfoSharing.h"
#include "DaxThread.h"
#include "IDaxIAPDevice.h"
#include "base/DaxIAPCallbackInterface.h"

/// The device's queued executor: one thread, "DaxIAPDevice::CallbackExec",
/// runs the posted calls one at a time in posting order, so that client
/// callbacks never run on protocol threads nor concurrently with each other.
///
/// Locking: m_queue_mutex guards m_queue, m_state and m_active_call;
/// m_call_mutex is held while a call runs and guards every Call's done flag
/// and result (the call-done condition belongs to it). The queue mutex is
/// never held while a call runs. A callback must not wait for another call
/// of the same executor: Execute with wait from the executor's own thread is
/// refused (13).
class CallbackExecutor final : public IDaxIAPExecutor {
 public:
  /// One queued call; held through shared references by the queue and by a
  /// waiting Execute.
  struct Call {
    CallbackExecutor* executor;  ///< for logs
    DaxIAPCallable* callable;    ///< owned clone; null for an empty call
    const char* name;            ///< function name, for logs
    uint8_t done;                ///< set after the call ran (under the call mutex)
    uint32_t result;             ///< 1 until executed
    Call(CallbackExecutor* e, DaxIAPCallable* c, const char* n)
        : executor(e), callable(c), name(n), done(0), result(1) {}
    ~Call() { delete callable; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
  };

  CallbackExecutor();
  /// Deletes (stops the thread after the queued calls) and frees the rest.
  ~CallbackExecutor() override;
  CallbackExecutor(const CallbackExecutor&) = delete;
  CallbackExecutor& operator=(const CallbackExecutor&) = delete;

  /// Starts the thread: 0, or 12 (also when it runs already). The queue's
  /// primitives are made by the constructor and live as long as the object.
  VelmoraError Create();
  /// Queues call, moving the caller's reference into the queue (call is
  /// empty afterwards when queued), so that the last reference of a call
  /// nobody waits for is always dropped by the executor's thread. A final
  /// post marks the shutdown and is queued in any case; any other post
  /// after it is refused with 13. 12 when the queue cannot grow (nothing
  /// queued, call kept).
  VelmoraError Post(DaxSharedRef<Call>& call, bool final_post);
  /// Queues a clone of *call (see IDaxIAPExecutor). With wait, returns the
  /// call's result once it ran; 13 when called on the executor's own thread.
  VelmoraError Execute(const char* name, DaxIAPCallable** call, uint8_t wait) override;
  /// Returns once the queue is empty (a call already taken may still run);
  /// logs what blocks it once a second.
  void WaitUntilQueueEmpty();
  /// Stops the thread after every call posted before; later posts fail with
  /// 13 and their line, also those racing it (a waiting Execute gets 13 or
  /// the result of its call, which then ran). Only the first call after
  /// Create works.
  void Delete();

 private:
  static int32_t ThreadEntry(void* self);
  void Run();
  VelmoraError PostLocked(DaxSharedRef<Call>& call, bool final_post);

  volatile int32_t m_create_count;
  uint8_t m_running;
  pthread_mutex_t m_call_mutex;
  VelmoraError m_call_mutex_status;
  pthread_cond_t m_call_done;
  VelmoraError m_call_done_status;
  pthread_mutex_t m_queue_mutex;
  VelmoraError m_queue_mutex_status;
  pthread_cond_t m_work;
  VelmoraError m_work_status;
  DaxArray<DaxSharedRef<Call>> m_queue;
  /// Whether calls are taken: not before Create, and not after the final
  /// post of Delete (the shutdown).
  enum QueueState : uint8_t { kQueueNotCreated, kQueueRunning, kQueueShutDown };
  QueueState m_state;
  DaxThread m_thread;
  pthread_cond_t m_empty;
  VelmoraError m_empty_status;
  const char* m_active_call;
  volatile uint64_t m_thread_id;  ///< pthread id of the executor thread, 0 while none runs
};

class DaxIAPTransport;
struct ctli_create_params;

/// Open/close bookkeeping of a device: the open state, the stored open
/// result and the completions of the opens waiting for it.
///
/// Locking: m_mutex (the state mutex) guards m_status, m_result, m_pending
/// and m_instance; it is taken last, and completions are called with it
/// held (they must not call back). m_callbacks_mutex serialises every run
/// of a registration job (SetupCallbacks / ClearCallbacks of the device).
class DeviceState {
 public:
  /// States of m_status.
  enum : uint32_t { kIdle = 0, kOpening = 1, kOpen = 2, kClosed = 3 };

  explicit DeviceState(const void* owner);
  ~DeviceState();
  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  /// 0, or 12 when a mutex could not be made.
  VelmoraError CreationStatus() const { return m_mutex_status ? m_mutex_status : m_callbacks_mutex_status; }
  /// The open state.
  uint32_t GetStatus();
  /// The connection's outcome: completes every pending open (164 while
  /// opening is ignored and result becomes 0). The first error stays.
  void SetIAPOpenResult(VelmoraError& result);
  /// Registers an open: runs job (a clone of it, under the callbacks mutex)
  /// and returns its result; 30 closed, 13 re-open while not open, 12.
  VelmoraError OpenDevice(DaxIAPOpenCompletion* completion, uint8_t reopen, const DaxIAPCallable& job,
                          uint8_t connector);
  /// Registers a close; *closed_connector tells whether completion was the
  /// connector's. Returns the state.
  uint32_t CloseDevice(DaxIAPOpenCompletion* completion, bool* closed_connector);
  /// Runs a clone of job under the callbacks mutex.
  VelmoraError ClearCallbacks(const DaxIAPCallable& job);

 private:
  VelmoraError RunJob(const DaxIAPCallable& job);
  void RemovePending(DaxIAPOpenCompletion* completion);

  const void* m_owner;
  pthread_mutex_t m_mutex;
  VelmoraError m_mutex_status;
  uint32_t m_status;
  VelmoraError m_result;  ///< 1 until a result is known
  DaxArray<DaxIAPOpenCompletion*> m_pending;
  DaxIAPOpenCompletion* m_instance;  ///< the connector's completion
  pthread_mutex_t m_callbacks_mutex;
  VelmoraError m_callbacks_mutex_status;
};

/// Which feature updates the clients started, so that a close stops
/// exactly those. m_mutex guards the flags and the library list.
class UpdateSubscriptions {
 public:
  UpdateSubscriptions();
  ~UpdateSubscriptions();
  UpdateSubscriptions(const UpdateSubscriptions&) = delete;
  UpdateSubscriptions& operator=(const UpdateSubscriptions&) = delete;

  VelmoraError CreationStatus() const { return m_mutex_status; }
  /// Clears flags 0-14 (Create).
  void ClearFlags();
  /// Sets flag when result is 0; returns result.
  VelmoraError SetFlag(uint32_t flag, VelmoraError result);
  /// The flag's value, cleared; flag 1 also empties the library list, whose
  /// entries move to *libraries when given.
  uint8_t TestAndClear(uint32_t flag, DaxArray<DaxString*>* libraries = nullptr);
  /// Adds uid (once) and sets flag when result is 0; returns result.
  VelmoraError AddLibrary(uint32_t flag, const char* uid, VelmoraError result);
  /// When flag is set, removes the first entry equal to uid (null: the
  /// empty text) and leaves flag set while entries remain; returns the
  /// flag's previous value.
  uint8_t RemoveLibrary(uint32_t flag, const char* uid);

 private:
  pthread_mutex_t m_mutex;
  VelmoraError m_mutex_status;
  DaxArray<DaxString*> m_libraries;
  uint8_t m_flags[16];
};

/// The Apple device at one accessory port (USB, Bluetooth or Wi-Fi): made
/// by the engine's device registry through DaxCreateIAPDevice, reached by
/// the front ends through IDaxIAPDevice. The client opening it as connector
/// makes the connection: transport, version probe, identification entries
/// and the iAP1 or iAP2 protocol device; every client registers its feature
/// callbacks, which the device's holders deliver on its callback thread.
///
/// Locking: the device lock (m_components.lock) is held shared by every
/// call into the transport or a protocol device, converted to upgradable
/// and exclusive by the connection while it installs components, and taken
/// upgradable then exclusive by DisconnectDevice. The component pointers
/// change only under the exclusive hold. Then come the detect mutex (guards
/// m_detect), the state's callbacks mutex, the holders' monitors and the
/// registry lock; the state mutex is taken last.
class DaxIAPDevice final : public DaxDeviceClass,
                           public IDaxIAPDevice,
                           public IDaxIAPDeviceErrorSink,
                           public IDaxIAPEAPActivitySink {
 public:
  class IAPDetector;

  DaxIAPDevice();

  DAX_UNKNOWN_FORWARD(DaxDeviceClass)

  // DaxDeviceClass
  const char* GetClassName() override { return "DaxIAPDevice"; }
  /// Takes the URL and options of attrs, makes the executor, the registry,
  /// the holders and the authentication component: 0, 11 no URL, 12, 13
  /// created twice, 146 no authentication component.
  VelmoraError Create(DaxClassAttributes& attrs) override;
  /// Disconnects an open device (19), tears everything down; once per
  /// Create, later calls log "redundant".
  VelmoraError Delete() override;

  // Sinks of the protocol devices
  void OnIAPDeviceError(VelmoraError error) override;
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& packet) override;

  // IDaxIAPDevice: open and close
  VelmoraError OpenIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, void* context) override;
  VelmoraError CloseIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, void* context) override;

  /// Registration jobs, run only through DeviceState.
  VelmoraError SetupCallbacks(DaxIAPOpenParameters& params);
  VelmoraError ClearCallbacks(DaxIAPOpenParameters& params);

  /// Ends the connection (any thread): aborts the transport, releases the
  /// protocol device and the transport; except for 164 the pending opens
  /// complete with reason and every holder drops its client. Always 0.
  VelmoraError DisconnectDevice(VelmoraError reason);

  // IDaxIAPDevice: the operations (status tests, the device lock shared,
  // the iAP1 or iAP2 device).
  VelmoraError GetType(uint32_t* type) override;
  VelmoraError GetFileTransferSessionVersion(uint8_t* version) override;
  VelmoraError FireCallbacks(DaxIAPOpenParameters& params) override;
  VelmoraError Browse(const char* url, IDaxPool** listing, uint32_t query_id, DaxIAPResponseFactory* factory) override;
  VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool,
                            DaxIAPResponseFactory* factory) override;
  VelmoraError GetContainerInfo(const char* url, int32_t* container) override;
  VelmoraError AttachPlayer(IDaxVfsIAPTrack* track) override;
  VelmoraError DetachPlayer(IDaxVfsIAPTrack* track) override;
  void EnableStreaming(IDaxVfsIAPTrack* track, const DaxIAPResponseRef& response) override;
  void DisableStreaming(IDaxVfsIAPTrack* track, const DaxIAPResponseRef& response) override;
  VelmoraError AttachEvents(const char* url, uint32_t kind, IDaxEventSink* target) override;
  VelmoraError DetachEvents(uint32_t kind, IDaxEventSink* target) override;
  VelmoraError CanSeek() override;
  VelmoraError HasChapters() override;
  VelmoraError Play(const char* url, DaxIAPResponseFactory* factory) override;
  VelmoraError Stop(DaxIAPResponseFactory* factory) override;
  void Seek(uint32_t position_ms, const DaxIAPResponseRef& response) override;
  void SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) override;
  void SetSpeed(int32_t speed, const DaxIAPResponseRef& response) override;
  void NextTrack(const DaxIAPResponseRef& response) override;
  void PreviousTrack(const DaxIAPResponseRef& response) override;
  void PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) override;
  void KeyUserEvent(uint32_t state, uint32_t key, uint32_t value, const DaxIAPResponseRef& response) override;
  void RefreshKeyUserEvents(const DaxIAPResponseRef& response) override;
  VelmoraError GetAudiobookSpeed(int32_t* permille) override;
  void SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) override;
  void ScanForward(const DaxIAPResponseRef& response) override;
  void ScanBackwards(const DaxIAPResponseRef& response) override;
  VelmoraError Select(const char* url, const VelmoraTrackSelection* selection, DaxIAPResponseFactory* factory) override;
  VelmoraError StartHID(const char* component) override;
  VelmoraError SendHIDReport(const char* component, const uint8_t* bytes, size_t size) override;
  VelmoraError StopHID(const char* component) override;
  VelmoraError ResumeDefaultPlayback() override;
  VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) override;
  void SetRepeat(int32_t mode, const DaxIAPResponseRef& response) override;
  void SetShuffle(int32_t mode, const DaxIAPResponseRef& response) override;
  VelmoraError GetRepeat(int32_t* mode) override;
  VelmoraError GetShuffle(int32_t* mode) override;
  VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t synchronous) override;
  VelmoraError RecvEAPData(uint16_t session, DaxArray<uint8_t>* data) override;
  VelmoraError AcceptEAPSession(uint16_t session, const IDaxIAPEAPAnnounce* client, void* ignored) override;
  VelmoraError RemoveEAPSession(uint16_t session, const IDaxIAPEAPAnnounce* client, void* ignored) override;
  VelmoraError SignalEAPSession(uint16_t session) override;
  VelmoraError StartMediaLibraryInformation(const DaxSharedRef<IDaxIAPMediaLibraryAccess>& client,
                                            uint32_t options) override;
  VelmoraError StopMediaLibraryInformation() override;
  VelmoraError StartMediaLibraryUpdates(const char* uid, const VelmoraIAPMediaLibraryUpdateArguments* args) override;
  VelmoraError StopMediaLibraryUpdates(const char* uid) override;
  VelmoraError SetMediaLibraryStatus(uint32_t mask) override;
  VelmoraError SignalMediaLibraryQueryUpdate(uint32_t query_id) override;
  VelmoraError SetMediaLibraryProgress(const char* uid, uint32_t percent) override;
  VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                          uint64_t genre, uint32_t type, uint32_t index) override;
  VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids, uint32_t index,
                                DaxIAPResponseFactory* factory) override;
  VelmoraError SendPlayMediaLibraryCommand(const char* library_id,
                                           const VelmoraIAPPlayMediaLibraryCommand* command) override;
  VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) override;
  VelmoraError StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* attributes) override;
  VelmoraError StopPowerUpdates() override;
  VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) override;
  VelmoraError StartCallStateUpdates(uint32_t attributes) override;
  VelmoraError StopCallStateUpdates() override;
  VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* attributes) override;
  VelmoraError StopCommunicationsUpdates() override;
  VelmoraError StartListUpdates(const VelmoraIAPListUpdateRequest* request) override;
  VelmoraError StopListUpdates() override;
  VelmoraError InitiateCall(uint32_t type, const char* destination, uint32_t service,
                            const char* address_book_id) override;
  VelmoraError AcceptCall(uint32_t action, const char* call_uuid) override;
  VelmoraError EndCall(uint32_t action, const char* call_uuid) override;
  VelmoraError SwapCalls() override;
  VelmoraError MergeCalls() override;
  VelmoraError HoldStatusUpdate(uint32_t status, const char* call_uuid) override;
  VelmoraError MuteStatusUpdate(uint32_t status) override;
  VelmoraError SendDTMF(uint32_t tone, const char* call_uuid) override;
  VelmoraError SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* record) override;
  VelmoraError BluetoothComponentInformation(uint32_t count,
                                             const VelmoraIAPBluetoothComponentInformation* records) override;
  VelmoraError StartBluetoothConnectionUpdates() override;
  VelmoraError StopBluetoothConnectionUpdates() override;
  VelmoraError StartDestinationInformation(uint8_t options) override;
  VelmoraError StopDestinationInformation() override;
  VelmoraError DestinationInformationStatus(const char* text, uint32_t status, uint32_t value) override;
  VelmoraError RequestWiFiInformation() override;
  VelmoraError AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration* record) override;
  VelmoraError StartAssistiveTouch() override;
  VelmoraError StopAssistiveTouch() override;
  VelmoraError StartAssistiveTouchInformation() override;
  VelmoraError StopAssistiveTouchInformation() override;
  VelmoraError OOBBTPairingAccessoryInformation(uint16_t component, uint32_t value) override;
  VelmoraError OOBBTPairingCompletionInformation(uint8_t result) override;
  VelmoraError StartVoiceOver() override;
  VelmoraError StopVoiceOver() override;
  VelmoraError RequestVoiceOverMoveCursor(uint32_t direction) override;
  VelmoraError RequestVoiceOverActivateCursor() override;
  VelmoraError RequestVoiceOverScrollPage(uint32_t direction) override;
  VelmoraError RequestVoiceOverSpeakText(uint64_t id, const char* text) override;
  VelmoraError RequestVoiceOverPauseText() override;
  VelmoraError RequestVoiceOverResumeText() override;
  VelmoraError StartVoiceOverUpdates(uint8_t a, uint8_t b, uint8_t c) override;
  VelmoraError StopVoiceOverUpdates() override;
  VelmoraError RequestVoiceOverConfiguration(uint32_t a, uint32_t b) override;
  VelmoraError StartVoiceOverCursorUpdates(uint8_t a, uint8_t b, uint8_t c, int32_t d) override;
  VelmoraError StopVoiceOverCursorUpdates() override;
  VelmoraError IdentificationInformationUpdate(const char* name, const char* model, const char* manufacturer,
                                               const char* serial, const char* firmware, const char* hardware,
                                               const char* product_plan) override;
  VelmoraError StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag,
                                         int32_t value) override;
  VelmoraError StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) override;
  VelmoraError StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest* record) override;
  VelmoraError RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest* record) override;
  VelmoraError StopAppDiscoveryUpdates() override;
  VelmoraError BluetoothPairingAccessoryInformation(uint16_t component, size_t size1, const uint8_t* bytes1,
                                                    size_t size2, const uint8_t* bytes2, size_t size3,
                                                    const uint8_t* bytes3, size_t size4,
                                                    const uint8_t* bytes4) override;
  VelmoraError BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size, const char* text) override;
  VelmoraError AttachNEAPSession(int32_t session) override;
  VelmoraError DetachNEAPSession(int32_t session) override;
  VelmoraError SendNEAPData(int32_t session, const uint8_t* bytes, size_t size, int64_t* sent) override;
  VelmoraError RecvNEAPData(int32_t session, uint8_t* buffer, size_t size, uint64_t* received) override;
  VelmoraError CancelNEAPSession(int32_t session) override;
  VelmoraError EnableNEAPSession(int32_t session) override;

  /// The device's callback executor (tests and diagnostics).
  CallbackExecutor& Executor() { return m_callback_executor; }
  /// The External Accessory registry (tests and diagnostics).
  DaxIAPEAPSessions& EAPSessions() { return m_eap; }
  /// The open state.
  uint32_t Status() { return m_state.GetStatus(); }
  /// The device lock (tests and diagnostics).
  UpgradableLock& DeviceLock() { return m_components.lock; }

 protected:
  /// Deletes first (Delete is idempotent), then frees the members.
  ~DaxIAPDevice() override;

 private:
  /// The component record: the device lock and what it guards.
  struct Components {
    UpgradableLock lock;
    uint8_t closed;  ///< a disconnection found no transport: no new one is made
    DaxIAPTransport* transport;
    DaxIAPAudioReader* audio_reader;
    DaxIAP1ProtocolDevice* iap1;
    DaxIAP2ProtocolDevice* iap2;
    IDaxAppleAuth* auth;  ///< the authentication component
    Components() : closed(0), transport(nullptr), audio_reader(nullptr), iap1(nullptr), iap2(nullptr), auth(nullptr) {
      lock.Create();
    }
    /// Makes and installs a transport for params: 0, 13 without the lock
    /// held, 112 closed, 12, or the transport's error. Exclusive hold.
    VelmoraError CreateTransport(const void* owner, const ctli_create_params* params, IDaxOptions* options);
    /// Makes and installs the audio reader of the transport with the
    /// options' reader priority: 0, 13 without the lock held or without a
    /// transport, 12, or the reader's error. Exclusive hold.
    VelmoraError CreateAudioReader(IDaxOptions* options);
    /// Releases the protocol device, the audio reader, then the transport.
    /// Exclusive hold.
    void ReleaseConnection();
  };

  /// Status requirements of the operations.
  enum class Need { kAny, kOpeningOrOpen, kOpen };
  /// Whether the open state meets need (read under the state mutex, before
  /// any hold of the device lock).
  bool StatusMeets(Need need);
  /// Logs a refused argument of operation; 11.
  VelmoraError BadArgument(const char* operation);
  /// The forwarding rule: 30 when the status does not meet need (the lock
  /// untaken); under the device lock shared on_iap1 or on_iap2 with the
  /// present protocol device, else none.
  template <class On1, class On2>
  VelmoraError Forward(Need need, On1 on_iap1, On2 on_iap2, VelmoraError none = DAXERR_NOT_CONNECTED);
  /// The same for operations with a response: completes it with 30 on a
  /// refused status or no protocol device, with on_iap2's result on iAP2;
  /// on_iap1 hands the response to the iAP1 device. A null response is
  /// refused (logged).
  template <class On1, class On2>
  void ForwardCompletion(const char* operation, Need need, const DaxIAPResponseRef& response, On1 on_iap1, On2 on_iap2);
  /// A stop with a flag: on iAP2 calls on_iap2 only when the flag was set
  /// (then cleared), else 0.
  template <class On1, class On2>
  VelmoraError ForwardStop(Need need, uint32_t flag, On1 on_iap1, On2 on_iap2);
  /// The call operations: open, iAP2 and a live communications client.
  template <class On2>
  VelmoraError ForwardCommunications(const char* operation, On2 on_iap2);
  /// Removes an iAP1 session the way RemoveEAPSession does; the device lock
  /// is held shared by the caller.
  VelmoraError RemoveIAP1Session(uint16_t session, const IDaxIAPEAPAnnounce* client);

  VelmoraError ConnectIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, bool internal);
  VelmoraError ConnectDevice(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, bool internal);
  VelmoraError ReConnect(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, bool internal);
  VelmoraError CheckIAP2Identification(DaxIAPOpenParameters& params, bool internal);
  VelmoraError ApplyPowerSettings(DaxIAPOpenParameters& params, bool internal);
  VelmoraError SignalNotCompatibleWithIAP1();
  VelmoraError DetectIAPVersion(int32_t* version, uint32_t max_attempts);
  VelmoraError BuildProtocolParameters(DaxIAPOpenParameters& client, DaxIAPOpenParameters* protocol);
  void StopClientSubscriptions(DaxIAPOpenParameters& params);
  /// The connection's close: posts the stops of the updates the device
  /// keeps for every client (power, call state, communications, lists,
  /// media library) and gives the device a bounded time to take them; an
  /// open iAP1 device's notifications go off.
  void StopConnectionSubscriptions();
  /// Points the feature callbacks 2-6 and 8-15 of params at the holders.
  void FillHolderReferences(DaxIAPOpenParameters* params);
  /// Every holder drops its client (a disconnection's registration job).
  void ClearAllCallbacks();
  uint32_t OptionEnabled(const char* name);

  volatile int32_t m_create_count;
  DaxString m_url;
  IDaxOptions* m_options;
  IDaxPool* m_pool;
  pthread_mutex_t m_detect_mutex;
  VelmoraError m_detect_mutex_status;  ///< -1 not created
  DaxSharedRef<IAPDetector> m_detect;
  DeviceState m_state;
  UpdateSubscriptions m_subsystems;
  Components m_components;
  CallbackExecutor m_callback_executor;
  DaxIAPEAPSessions m_eap;
  CallbackHolder<IDaxIAPLocationInfo> m_locinfo;
  CallbackHolder<IDaxIAPPowerUpdates> m_power;
  CallbackHolder<IDaxIAPCommunications> m_communications;
  CallbackHolder<IDaxIAPVehicleStatus> m_vehicle;
  CallbackHolder<IDaxIAPBluetoothUpdates> m_bluetooth;
  CallbackHolder<IDaxIAPMediaLibraryAccess> m_mediaLibAccess;
  CallbackHolder<IDaxIAPDestinationInfo> m_destinfo;
  CallbackHolder<IDaxIAPWiFiInfoSharing> m_wifiinfo;
  CallbackHolder<IDaxIAPAssistiveTouch> m_asstouch;
  CallbackHolder<IDaxIAPOOBBTPairing> m_oobbtpairing;
  CallbackHolder<IDaxIAPVoiceOver> m_voiceover;
  CallbackHolder<IDaxIAPRouteGuidance> m_routeguidance;
  CallbackHolder<IDaxIAPAppDiscovery> m_appdiscovery;
  CallbackHolder<IDaxIAPBluetoothPairing> m_bluetoothpairing;
};

/// The plug-in's device factory (engine factory convention): a new device
/// for attrs.url, created, as interface attrs.iid in *out.
extern "C" DAX_API VelmoraError DaxCreateIAPDevice(void** out, DaxClassAttributes& attrs);

#endif  // DAX_IAP_DEVICE_H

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
/// Locking: m_queue_mutex guards m_queue, m_shutdown and m_active_call;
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

  /// Creates the queue primitives and starts the thread: 0, or 12.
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
  /// 13. Only the first call after Create works.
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
  uint8_t m_shutdown;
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

  // IDaxIAPDevice: the operations that come with the protocol stacks.
  // Until then they answer 16 (or complete their response with 16); the
  // External Accessory ones go to the registry.
  VelmoraError GetType(uint32_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError GetFileTransferSessionVersion(uint8_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError FireCallbacks(DaxIAPOpenParameters&) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Browse(const char*, IDaxPool**, uint32_t, DaxIAPResponseFactory*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError GetTrackInfo(const char*, DaxMedia*, IDaxPool*, DaxIAPResponseFactory*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError GetContainerInfo(const char*, int32_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError AttachPlayer(IDaxVfsIAPTrack*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DetachPlayer(IDaxVfsIAPTrack*) override { return DAXERR_NOT_IMPLEMENTED; }
  void EnableStreaming(IDaxVfsIAPTrack*, const DaxIAPResponseRef& r) override { NotYet(r); }
  void DisableStreaming(IDaxVfsIAPTrack*, const DaxIAPResponseRef& r) override { NotYet(r); }
  VelmoraError AttachEvents(const char*, uint32_t, IDaxEventSink*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DetachEvents(uint32_t, IDaxEventSink*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError CanSeek() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError HasChapters() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Play(const char*, DaxIAPResponseFactory*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Stop(DaxIAPResponseFactory*) override { return DAXERR_NOT_IMPLEMENTED; }
  void Seek(uint32_t, const DaxIAPResponseRef& r) override { NotYet(r); }
  void SeekChapter(uint32_t, const DaxIAPResponseRef& r) override { NotYet(r); }
  void SetSpeed(int32_t, const DaxIAPResponseRef& r) override { NotYet(r); }
  void NextTrack(const DaxIAPResponseRef& r) override { NotYet(r); }
  void PreviousTrack(const DaxIAPResponseRef& r) override { NotYet(r); }
  void PlayNowPlayingIndex(uint32_t, const DaxIAPResponseRef& r) override { NotYet(r); }
  void KeyUserEvent(uint32_t, uint32_t, uint32_t, const DaxIAPResponseRef& r) override { NotYet(r); }
  void RefreshKeyUserEvents(const DaxIAPResponseRef& r) override { NotYet(r); }
  VelmoraError GetAudiobookSpeed(int32_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  void SetAudiobookSpeed(int32_t, const DaxIAPResponseRef& r) override { NotYet(r); }
  void ScanForward(const DaxIAPResponseRef& r) override { NotYet(r); }
  void ScanBackwards(const DaxIAPResponseRef& r) override { NotYet(r); }
  VelmoraError Select(const char*, const DaxIAPSelection*, DaxIAPResponseFactory*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError StartHID(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SendHIDReport(const char*, const uint8_t*, size_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopHID(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError ResumeDefaultPlayback() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestAppLaunch(const char*, uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  void SetRepeat(int32_t, const DaxIAPResponseRef& r) override { NotYet(r); }
  void SetShuffle(int32_t, const DaxIAPResponseRef& r) override { NotYet(r); }
  VelmoraError GetRepeat(int32_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError GetShuffle(int32_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SendEAPData(uint16_t, const uint8_t*, size_t, uint8_t) override { return DAXERR_NOT_IMPLEMENTED; }
  /// The registry's RecvData (no device lock).
  VelmoraError RecvEAPData(uint16_t session, DaxArray<uint8_t>* data) override;
  VelmoraError AcceptEAPSession(uint16_t, const IDaxIAPEAPAnnounce*, void*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RemoveEAPSession(uint16_t, const IDaxIAPEAPAnnounce*, void*) override { return DAXERR_NOT_IMPLEMENTED; }
  /// The registry's SignalSession (no device lock).
  VelmoraError SignalEAPSession(uint16_t session) override;
  VelmoraError StartMediaLibraryInformation(const DaxSharedRef<IDaxIAPMediaLibraryAccess>&, uint32_t) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError StopMediaLibraryInformation() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartMediaLibraryUpdates(const char*, const VelmoraIAPMediaLibraryUpdateArguments*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError StopMediaLibraryUpdates(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SetMediaLibraryStatus(uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SignalMediaLibraryQueryUpdate(uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SetMediaLibraryProgress(const char*, uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError PlayMediaLibraryCollection(const char*, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError PlayUIDSelection(const char*, const VelmoraIAPUIDList*, uint32_t, DaxIAPResponseFactory*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError SendPlayMediaLibraryCommand(const char*, const VelmoraIAPPlayMediaLibraryCommand*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopPowerUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartCallStateUpdates(uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopCallStateUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError StopCommunicationsUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartListUpdates(const VelmoraIAPListUpdateRequest*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopListUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError InitiateCall(uint32_t, const char*, uint32_t, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError AcceptCall(uint32_t, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError EndCall(uint32_t, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SwapCalls() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError MergeCalls() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError HoldStatusUpdate(uint32_t, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError MuteStatusUpdate(uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SendDTMF(uint32_t, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SendVehicleStatus(const VelmoraIAPVehicleStatusRecord*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError BluetoothComponentInformation(uint32_t, const VelmoraIAPBluetoothComponentInformation*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError StartBluetoothConnectionUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopBluetoothConnectionUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartDestinationInformation(uint8_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopDestinationInformation() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DestinationInformationStatus(const char*, uint32_t, uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestWiFiInformation() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError StartAssistiveTouch() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopAssistiveTouch() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartAssistiveTouchInformation() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopAssistiveTouchInformation() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OOBBTPairingAccessoryInformation(uint16_t, uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OOBBTPairingCompletionInformation(uint8_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartVoiceOver() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopVoiceOver() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestVoiceOverMoveCursor(uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestVoiceOverActivateCursor() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestVoiceOverScrollPage(uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestVoiceOverSpeakText(uint64_t, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestVoiceOverPauseText() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestVoiceOverResumeText() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartVoiceOverUpdates(uint8_t, uint8_t, uint8_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopVoiceOverUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestVoiceOverConfiguration(uint32_t, uint32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartVoiceOverCursorUpdates(uint8_t, uint8_t, uint8_t, int32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopVoiceOverCursorUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError IdentificationInformationUpdate(const char*, const char*, const char*, const char*, const char*,
                                               const char*, const char*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError StartRouteGuidanceUpdates(uint64_t, const uint16_t*, uint8_t, int32_t) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError StopRouteGuidanceUpdates(uint64_t, const uint16_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RequestAppDiscoveryAppIcons(const VelmoraIAPAppDiscoveryRequest*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError StopAppDiscoveryUpdates() override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError BluetoothPairingAccessoryInformation(uint16_t, size_t, const uint8_t*, size_t, const uint8_t*, size_t,
                                                    const uint8_t*, size_t, const uint8_t*) override {
    return DAXERR_NOT_IMPLEMENTED;
  }
  VelmoraError BluetoothPairingStatus(uint16_t, uint8_t, size_t, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError AttachNEAPSession(int32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DetachNEAPSession(int32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError SendNEAPData(int32_t, const uint8_t*, size_t, int64_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RecvNEAPData(int32_t, uint8_t*, size_t, uint64_t*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError CancelNEAPSession(int32_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError EnableNEAPSession(int32_t) override { return DAXERR_NOT_IMPLEMENTED; }

  /// The device's callback executor (tests and diagnostics).
  CallbackExecutor& Executor() { return m_callback_executor; }
  /// The External Accessory registry (tests and diagnostics).
  DaxIAPEAPSessions& EAPSessions() { return m_eap; }
  /// The open state.
  uint32_t Status() { return m_state.GetStatus(); }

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
    /// Releases the protocol device, then the transport. Exclusive hold.
    void ReleaseConnection();
  };

  static void NotYet(const DaxIAPResponseRef& response) {
    if (response) response->OperationResult(DAXERR_NOT_IMPLEMENTED);
  }

  VelmoraError ConnectIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, bool internal);
  VelmoraError ConnectDevice(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, bool internal);
  VelmoraError ReConnect(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, bool internal);
  VelmoraError CheckIAP2Identification(DaxIAPOpenParameters& params, bool internal);
  VelmoraError ApplyPowerSettings(DaxIAPOpenParameters& params, bool internal);
  VelmoraError SignalNotCompatibleWithIAP1();
  VelmoraError DetectIAPVersion(int32_t* version, uint32_t max_attempts);
  VelmoraError BuildProtocolParameters(DaxIAPOpenParameters& client, DaxIAPOpenParameters* protocol);
  void StopClientSubscriptions(DaxIAPOpenParameters& params);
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

#ifndef DAX_IAP_PROTOCOL_DEVICES_H
#define DAX_IAP_PROTOCOL_DEVICES_H

#include "DaxArray.h"
#include "DaxIAPEAPAnnounce.h"
#include "DaxIAPOpenCompletion.h"
#include "DaxIAPOpenParameters.h"
#include "DaxInterfaces.h"
#include "IDaxIAPDevice.h"
#include "IDaxOptions.h"

class DaxIAPTransport;
class DaxIAPAudioReader;

/// Where a protocol device reports an error it found after its Create (the
/// device object; called on the protocol device's own threads).
class IDaxIAPDeviceErrorSink {
 public:
  virtual ~IDaxIAPDeviceErrorSink() {}
  /// 164: the device is stunned (the connection is retried); any other
  /// error ends pending opens with 30.
  virtual void OnIAPDeviceError(VelmoraError error) = 0;
};

/// Where a protocol device reports External Accessory session records.
class IDaxIAPEAPActivitySink {
 public:
  virtual ~IDaxIAPEAPActivitySink() {}
  /// A session record; packet holds a data record's bytes and is taken over.
  virtual VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& packet) = 0;
};

/// The sinks a protocol device reports to.
struct DaxIAPSinks {
  DaxIAPOpenCompletion* completion;  ///< the connector's open completion
  IDaxIAPEAPActivitySink* eap;       ///< External Accessory records
  IDaxIAPDeviceErrorSink* error;     ///< errors after Create
};

/// What the device lends a protocol device for one connection; the device
/// releases them only after the protocol device is gone.
struct DaxIAPComponents {
  DaxIAPTransport* transport;       ///< the accessory byte stream
  DaxIAPAudioReader* audio_reader;  ///< device audio to the tracks
  IDaxAppleAuth* auth;              ///< the authentication component
};

/// An iAP1 protocol device as the device core uses it. Made through
/// DaxIAPCreateIAP1Device, ended through Release while the device lock is
/// held exclusively.
class DaxIAP1ProtocolDevice {
 public:
  /// Ends the device and frees it.
  virtual void Release() = 0;
  /// Runs the iAP1 stack on components.transport: link, identification,
  /// notifications; 0 once it runs.
  virtual VelmoraError Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                              const DaxIAPComponents& components, IDaxOptions* options) = 0;
  /// Re-identifies the running connection with params.
  virtual VelmoraError ReCreate(const char* url, DaxIAPOpenParameters& params) = 0;
  /// Stops the Bluetooth connection updates a client started.
  virtual VelmoraError StopBluetoothConnectionUpdates() = 0;
  /// The connection is closing and the transport goes next: switches off
  /// what the device sends on its own while the link still carries it,
  /// each command waiting a short bound. A stack with nothing to switch
  /// off answers 0.
  virtual VelmoraError SwitchNotificationsOff() { return DAX_OK; }

  // The device operations an iAP1 device serves (the device object answers
  // the others itself). Operations taking a response complete it exactly
  // once, possibly later on the link's threads; a factory makes the
  // command responses the front end may cancel.
  virtual VelmoraError Browse(const char* url, IDaxPool** listing, DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool,
                                    DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError GetContainerInfo(const char* url, int32_t* container) = 0;
  /// Starts the device's digital audio: 0 or the audio reader's error.
  virtual VelmoraError StartUSBDeviceModeAudio() = 0;
  virtual VelmoraError AttachEvents(const char* url, IDaxEventSink* target) = 0;
  virtual VelmoraError DetachEvents(IDaxEventSink* target) = 0;
  /// 0 when the now-playing track has chapters, else 1.
  virtual VelmoraError HasChapters() = 0;
  virtual VelmoraError Play(const char* url, DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError Stop(DaxIAPResponseFactory* factory) = 0;
  virtual void Seek(uint32_t position_ms, const DaxIAPResponseRef& response) = 0;
  virtual void SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) = 0;
  virtual void SetSpeed(int32_t speed, const DaxIAPResponseRef& response) = 0;
  virtual void NextTrack(const DaxIAPResponseRef& response) = 0;
  virtual void PreviousTrack(const DaxIAPResponseRef& response) = 0;
  virtual void PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) = 0;
  virtual void KeyUserEvent(uint32_t state, uint32_t key, uint32_t value, const DaxIAPResponseRef& response) = 0;
  virtual void RefreshKeyUserEvents(const DaxIAPResponseRef& response) = 0;
  virtual VelmoraError GetAudiobookSpeed(int32_t* permille) = 0;
  virtual void SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) = 0;
  virtual void ScanForward(const DaxIAPResponseRef& response) = 0;
  virtual void ScanBackwards(const DaxIAPResponseRef& response) = 0;
  virtual VelmoraError Select(const char* url, const VelmoraTrackSelection* selection, DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError ResumeDefaultPlayback() = 0;
  virtual VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) = 0;
  virtual void SetRepeat(int32_t mode, const DaxIAPResponseRef& response) = 0;
  virtual void SetShuffle(int32_t mode, const DaxIAPResponseRef& response) = 0;
  virtual VelmoraError GetRepeat(int32_t* mode) = 0;
  virtual VelmoraError GetShuffle(int32_t* mode) = 0;
  /// External Accessory data of an accepted session: 0, or 113 when the
  /// Apple device keeps refusing it.
  virtual VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size) = 0;
  /// Acknowledges a session's announcement (accept / remove).
  virtual VelmoraError AcceptEAPSession(uint16_t session, uint16_t transaction_id) = 0;
  virtual VelmoraError RemoveEAPSession(uint16_t session, uint16_t transaction_id) = 0;
  virtual VelmoraError PlayUIDSelection(const VelmoraIAPUIDList* uids, uint32_t index,
                                        DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) = 0;
  virtual VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) = 0;
  virtual VelmoraError BluetoothComponentInformation(uint32_t count,
                                                     const VelmoraIAPBluetoothComponentInformation* records) = 0;
  virtual VelmoraError StartBluetoothConnectionUpdates() = 0;
  /// Tells the location client START again when location data is on.
  virtual VelmoraError TriggerLocCallback() = 0;

 protected:
  virtual ~DaxIAP1ProtocolDevice() {}
};

/// An iAP2 protocol device as the device core uses it; made and ended as
/// the iAP1 one. The stops with a send flag get 0 from the close path.
class DaxIAP2ProtocolDevice {
 public:
  virtual void Release() = 0;
  virtual VelmoraError Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                              const DaxIAPComponents& components, IDaxOptions* options) = 0;
  virtual VelmoraError StopPowerUpdates(uint8_t send) = 0;
  virtual VelmoraError StopListUpdates(uint8_t send) = 0;
  virtual VelmoraError StopCommunicationsUpdates(uint8_t send) = 0;
  virtual VelmoraError StopCallStateUpdates(uint8_t send) = 0;
  virtual VelmoraError StopBluetoothConnectionUpdates(uint8_t send) = 0;
  virtual VelmoraError StopMediaLibraryUpdates(const char* uid) = 0;
  virtual VelmoraError StopMediaLibraryInformation() = 0;
  /// Stops the updates of every library started (send: wait for each).
  virtual VelmoraError StopAllMediaLibraryUpdates(uint8_t send) = 0;
  /// Waits until the device has acknowledged what was sent, at most
  /// timeout_ms: 0, 24 at the bound, the link's error once it failed.
  virtual VelmoraError WaitUntilAcknowledged(uint32_t timeout_ms) = 0;
  /// The longest the device takes to acknowledge what was sent when up to
  /// resends retransmissions are needed, from the link's negotiated values.
  virtual uint32_t AcknowledgementBoundMs(uint32_t resends) = 0;
  /// The connection is being closed: from now on the device only stops
  /// what runs and starts nothing (a restart of an update becomes its
  /// stop); the updates it started itself (now playing, for a player) are
  /// stopped now. True when it sent a stop.
  virtual bool BeginClose() { return false; }
  virtual VelmoraError StopDestinationInformation() = 0;
  virtual VelmoraError StopAssistiveTouchInformation() = 0;
  virtual VelmoraError StopAssistiveTouch() = 0;
  virtual VelmoraError StopVoiceOverCursorUpdates() = 0;
  virtual VelmoraError StopVoiceOverUpdates() = 0;
  virtual VelmoraError StopVoiceOver() = 0;
  virtual VelmoraError StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) = 0;
  virtual VelmoraError StopAppDiscoveryUpdates() = 0;

  // The device operations an iAP2 device serves, each under its own name;
  // they run synchronously, except the two USB device-mode audio messages,
  // which complete their response when the message completes.
  virtual VelmoraError GetFileTransferSessionVersion(uint8_t* version) = 0;
  virtual VelmoraError Browse(const char* url, IDaxPool** listing, uint32_t query_id) = 0;
  virtual VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool) = 0;
  virtual VelmoraError GetContainerInfo(const char* url, int32_t* container) = 0;
  /// A first player attached / the last one left (results not used).
  virtual VelmoraError PlayerAttached() = 0;
  virtual VelmoraError PlayerDetached() = 0;
  virtual void StartUSBDeviceModeAudio(const DaxIAPResponseRef& response) = 0;
  virtual void StopUSBDeviceModeAudio(const DaxIAPResponseRef& response) = 0;
  virtual VelmoraError AttachEvents(const char* url, uint32_t kind, IDaxEventSink* target) = 0;
  virtual VelmoraError DetachEvents(uint32_t kind, IDaxEventSink* target) = 0;
  /// 0 when the device accepts a new now-playing position, else 1.
  virtual VelmoraError CanSeek() = 0;
  virtual VelmoraError Play(const char* url, DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError Seek(uint32_t position_ms) = 0;
  /// Playback through HID keys; 0 pauses (also the device's Stop).
  virtual VelmoraError SetSpeed(int32_t speed) = 0;
  virtual VelmoraError NextTrack() = 0;
  virtual VelmoraError PreviousTrack() = 0;
  virtual VelmoraError PlayNowPlayingIndex(uint32_t index) = 0;
  virtual VelmoraError KeyUserEvent(uint32_t state, uint32_t key, uint32_t value) = 0;
  virtual VelmoraError SetAudiobookSpeed(int32_t permille) = 0;
  virtual VelmoraError Select(const char* url, const VelmoraTrackSelection* selection) = 0;
  virtual VelmoraError StartHID(const char* component) = 0;
  virtual VelmoraError SendHIDReport(const char* component, const uint8_t* bytes, size_t size) = 0;
  virtual VelmoraError StopHID(const char* component) = 0;
  virtual VelmoraError ResumeDefaultPlayback() = 0;
  virtual VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) = 0;
  virtual VelmoraError GetRepeat(int32_t* mode) = 0;
  virtual VelmoraError GetShuffle(int32_t* mode) = 0;
  virtual VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t synchronous) = 0;
  virtual VelmoraError AcceptEAPSession(uint16_t session) = 0;
  virtual VelmoraError RemoveEAPSession(uint16_t session) = 0;
  /// Attaches callback (the device's media-library holder) and starts
  /// media-library information.
  virtual VelmoraError StartMediaLibraryInformation(IDaxIAPMediaLibraryAccess* callback, uint32_t options) = 0;
  virtual VelmoraError StartMediaLibraryUpdates(const char* uid, const VelmoraIAPMediaLibraryUpdateArguments* args) = 0;
  virtual VelmoraError SetMediaLibraryStatus(uint32_t mask) = 0;
  virtual VelmoraError SignalMediaLibraryQueryUpdate(uint32_t query_id) = 0;
  virtual VelmoraError SetMediaLibraryProgress(const char* uid, uint32_t percent) = 0;
  virtual VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                                  uint64_t genre, uint32_t type, uint32_t index, uint32_t reserved) = 0;
  virtual VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids, uint32_t index) = 0;
  virtual VelmoraError SendPlayMediaLibraryCommand(const char* library_id,
                                                   const VelmoraIAPPlayMediaLibraryCommand* command) = 0;
  virtual VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) = 0;
  virtual VelmoraError StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* attributes) = 0;
  virtual VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) = 0;
  virtual VelmoraError StartCallStateUpdates(uint32_t attributes) = 0;
  virtual VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* attributes) = 0;
  virtual VelmoraError StartListUpdates(const VelmoraIAPListUpdateRequest* request) = 0;
  virtual VelmoraError InitiateCall(uint32_t type, const char* destination, uint32_t service,
                                    const char* address_book_id) = 0;
  virtual VelmoraError AcceptCall(uint32_t action, const char* call_uuid) = 0;
  virtual VelmoraError EndCall(uint32_t action, const char* call_uuid) = 0;
  virtual VelmoraError SwapCalls() = 0;
  virtual VelmoraError MergeCalls() = 0;
  virtual VelmoraError HoldStatusUpdate(uint32_t status, const char* call_uuid) = 0;
  virtual VelmoraError MuteStatusUpdate(uint32_t status) = 0;
  virtual VelmoraError SendDTMF(uint32_t tone, const char* call_uuid) = 0;
  virtual VelmoraError SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* record) = 0;
  virtual VelmoraError BluetoothComponentInformation(uint32_t count,
                                                     const VelmoraIAPBluetoothComponentInformation* records) = 0;
  virtual VelmoraError StartBluetoothConnectionUpdates() = 0;
  virtual VelmoraError StartDestinationInformation(uint8_t options) = 0;
  virtual VelmoraError DestinationInformationStatus(const char* text, uint32_t status, uint32_t value) = 0;
  virtual VelmoraError RequestWiFiInformation() = 0;
  virtual VelmoraError AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration* record) = 0;
  virtual VelmoraError StartAssistiveTouch() = 0;
  virtual VelmoraError StartAssistiveTouchInformation() = 0;
  virtual VelmoraError OOBBTPairingAccessoryInformation(uint16_t component, uint32_t value) = 0;
  virtual VelmoraError OOBBTPairingCompletionInformation(uint8_t result) = 0;
  virtual VelmoraError StartVoiceOver() = 0;
  virtual VelmoraError RequestVoiceOverMoveCursor(uint32_t direction) = 0;
  virtual VelmoraError RequestVoiceOverActivateCursor() = 0;
  virtual VelmoraError RequestVoiceOverScrollPage(uint32_t direction) = 0;
  virtual VelmoraError RequestVoiceOverSpeakText(uint64_t id, const char* text) = 0;
  virtual VelmoraError RequestVoiceOverPauseText() = 0;
  virtual VelmoraError RequestVoiceOverResumeText() = 0;
  virtual VelmoraError StartVoiceOverUpdates(uint8_t a, uint8_t b, uint8_t c) = 0;
  virtual VelmoraError RequestVoiceOverConfiguration(uint32_t a, uint32_t b) = 0;
  virtual VelmoraError StartVoiceOverCursorUpdates(uint8_t a, uint8_t b, uint8_t c, int32_t d) = 0;
  virtual VelmoraError IdentificationInformationUpdate(const char* name, const char* model, const char* manufacturer,
                                                       const char* serial, const char* firmware, const char* hardware,
                                                       const char* product_plan) = 0;
  virtual VelmoraError StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag,
                                                 int32_t value) = 0;
  virtual VelmoraError StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest* record) = 0;
  virtual VelmoraError RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest* record) = 0;
  virtual VelmoraError BluetoothPairingAccessoryInformation(uint16_t component, size_t size1, const uint8_t* bytes1,
                                                            size_t size2, const uint8_t* bytes2, size_t size3,
                                                            const uint8_t* bytes3, size_t size4,
                                                            const uint8_t* bytes4) = 0;
  virtual VelmoraError BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size, const char* text) = 0;
  // The native External Accessory data port: the matching operation of the
  // device's native session helper; 13 when it has none.
  virtual VelmoraError AttachNEAPSession(int32_t session) = 0;
  virtual VelmoraError DetachNEAPSession(int32_t session) = 0;
  virtual VelmoraError SendNEAPData(int32_t session, const uint8_t* bytes, size_t size, int64_t* sent) = 0;
  virtual VelmoraError RecvNEAPData(int32_t session, uint8_t* buffer, size_t size, uint64_t* received) = 0;
  virtual VelmoraError CancelNEAPSession(int32_t session) = 0;
  virtual VelmoraError EnableNEAPSession(int32_t session) = 0;
  // Feature triggers: report the feature's present state to its holder.
  virtual VelmoraError TriggerLocCallback() = 0;
  virtual VelmoraError TriggerVehicleStatusCallback() = 0;
  virtual VelmoraError TriggerOOBBTPairingCallback() = 0;
  virtual VelmoraError TriggerBluetoothPairingCallback() = 0;

 protected:
  virtual ~DaxIAP2ProtocolDevice() {}
};

/// The protocol stacks the device core creates its protocol devices with.
/// Each function allocates a device not yet created: 0, 12 when memory
/// runs out, 16 when the stack is missing.
struct DaxIAPProtocolStacks {
  VelmoraError (*create_iap1)(DaxIAP1ProtocolDevice** out);
  VelmoraError (*create_iap2)(DaxIAP2ProtocolDevice** out);
};

/// Installs the stacks every device uses from now on; null installs the
/// plug-in's own. Devices read the installed stacks when they connect.
void DaxIAPInstallProtocolStacks(const DaxIAPProtocolStacks* stacks);
/// An iAP1 device of the installed stack (see DaxIAPProtocolStacks).
VelmoraError DaxIAPCreateIAP1Device(DaxIAP1ProtocolDevice** out);
/// An iAP2 device of the installed stack.
VelmoraError DaxIAPCreateIAP2Device(DaxIAP2ProtocolDevice** out);

#endif  // DAX_IAP_PROTOCOL_DEVICES_H

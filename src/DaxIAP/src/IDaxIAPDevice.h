#ifndef IDAX_IAP_DEVICE_H
#define IDAX_IAP_DEVICE_H

#include "DaxIAPEAPAnnounce.h"
#include "DaxIAPMediaLibraryCommands.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPOpenCompletion.h"
#include "DaxIAPOpenParameters.h"
#include "DaxIAPPlayStatus.h"
#include "DaxIAPResponseUtils.h"
#include "DaxIAPSharedRef.h"
#include "DaxInterfaces.h"
#include "IDaxEventSink.h"
#include "IDaxPool.h"

// Records of the device operations, defined with the features that fill them.
class DaxMedia;
struct VelmoraIAPLocationInformation;
struct VelmoraIAPPowerUpdateAttributes;
struct VelmoraIAPPowerSourceUpdate;
struct VelmoraIAPCommunicationsUpdateAttributes;
struct VelmoraIAPListUpdateRequest;
struct VelmoraIAPVehicleStatusRecord;
struct VelmoraIAPBluetoothComponentInformation;
struct VelmoraIAPAccessoryWiFiConfiguration;
struct VelmoraIAPAppDiscoveryRequest;
struct VelmoraIAPAppIconRequest;
struct VelmoraIAPIdentificationInformation;
class VelmoraIAPBluetoothPairingData;

/// A shared reference to the completion of one asynchronous operation.
typedef DaxSharedRef<DaxIAPResponse> DaxIAPResponseRef;

/// The operation interface of an Apple device at one accessory port: what
/// the front ends (VFS objects, navigator, SDK facade) and the native
/// External Accessory data port call. After the five common slots come the
/// device's 115 operations; their order is the contract with the callers.
///
/// Operations run on the caller's thread. Those taking a response return
/// nothing and complete it exactly once, possibly after they have returned.
/// Status requirements are given per operation: "open" answers 30 unless
/// the device is open; "opening or open" also while an open runs.
class IDaxIAPDevice : public IDaxUnknown {
 public:
  /// The identifier, published by the engine (compared by address).
  static constexpr const char* iid = DaxPluginInterfaceIds::IDaxIAPDevice;

  // Slot 5. The device type: iAP1 or iAP2, with the physical link.
  virtual VelmoraError GetType(uint32_t* type) = 0;
  // Slot 6. Registers the client's callbacks and, for the connector or a
  // re-open, connects; returns when the connection attempt has ended. The
  // completion receives the open result; context is not read.
  virtual VelmoraError OpenIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, void* context) = 0;
  // Slot 7. Undoes the client's registrations; the connector disconnects.
  virtual VelmoraError CloseIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, void* context) = 0;
  // Slot 8. Version of the negotiated file-transfer session (open).
  virtual VelmoraError GetFileTransferSessionVersion(uint8_t* version) = 0;
  // Slot 9. Asks the device to report the present state of the client's
  // features again.
  virtual VelmoraError FireCallbacks(DaxIAPOpenParameters& params) = 0;
  // Slots 10-12: browsing.
  virtual VelmoraError Browse(const char* url, IDaxPool** listing, uint32_t query_id,
                              DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool,
                                    DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError GetContainerInfo(const char* url, int32_t* container) = 0;
  // Slots 13-16: players and the device's audio stream.
  virtual VelmoraError AttachPlayer(IDaxVfsIAPTrack* track) = 0;
  virtual VelmoraError DetachPlayer(IDaxVfsIAPTrack* track) = 0;
  virtual void EnableStreaming(IDaxVfsIAPTrack* track, const DaxIAPResponseRef& response) = 0;
  virtual void DisableStreaming(IDaxVfsIAPTrack* track, const DaxIAPResponseRef& response) = 0;
  // Slots 17-18: event targets of folder URLs.
  virtual VelmoraError AttachEvents(const char* url, uint32_t kind, IDaxEventSink* target) = 0;
  virtual VelmoraError DetachEvents(uint32_t kind, IDaxEventSink* target) = 0;
  // Slots 19-35: playback.
  virtual VelmoraError CanSeek() = 0;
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
  // Slots 36-38: native HID.
  virtual VelmoraError StartHID(const char* component) = 0;
  virtual VelmoraError SendHIDReport(const char* component, const uint8_t* bytes, size_t size) = 0;
  virtual VelmoraError StopHID(const char* component) = 0;
  // Slots 39-44.
  virtual VelmoraError ResumeDefaultPlayback() = 0;
  virtual VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) = 0;
  virtual void SetRepeat(int32_t mode, const DaxIAPResponseRef& response) = 0;
  virtual void SetShuffle(int32_t mode, const DaxIAPResponseRef& response) = 0;
  virtual VelmoraError GetRepeat(int32_t* mode) = 0;
  virtual VelmoraError GetShuffle(int32_t* mode) = 0;
  // Slots 45-49: External Accessory sessions.
  virtual VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t synchronous) = 0;
  virtual VelmoraError RecvEAPData(uint16_t session, DaxArray<uint8_t>* data) = 0;
  virtual VelmoraError AcceptEAPSession(uint16_t session, const IDaxIAPEAPAnnounce* client, void* ignored) = 0;
  virtual VelmoraError RemoveEAPSession(uint16_t session, const IDaxIAPEAPAnnounce* client, void* ignored) = 0;
  virtual VelmoraError SignalEAPSession(uint16_t session) = 0;
  // Slots 50-59: media library.
  virtual VelmoraError StartMediaLibraryInformation(const DaxSharedRef<IDaxIAPMediaLibraryAccess>& client,
                                                    uint32_t options) = 0;
  virtual VelmoraError StopMediaLibraryInformation() = 0;
  virtual VelmoraError StartMediaLibraryUpdates(const char* uid, const VelmoraIAPMediaLibraryUpdateArguments* args) = 0;
  virtual VelmoraError StopMediaLibraryUpdates(const char* uid) = 0;
  virtual VelmoraError SetMediaLibraryStatus(uint32_t mask) = 0;
  virtual VelmoraError SignalMediaLibraryQueryUpdate(uint32_t query_id) = 0;
  virtual VelmoraError SetMediaLibraryProgress(const char* uid, uint32_t percent) = 0;
  virtual VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                                  uint64_t genre, uint32_t type, uint32_t index) = 0;
  virtual VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids, uint32_t index,
                                        DaxIAPResponseFactory* factory) = 0;
  virtual VelmoraError SendPlayMediaLibraryCommand(const char* library_id, const VelmoraIAPPlayMediaLibraryCommand* command) = 0;
  // Slot 60: location.
  virtual VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) = 0;
  // Slots 61-63: power.
  virtual VelmoraError StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* attributes) = 0;
  virtual VelmoraError StopPowerUpdates() = 0;
  virtual VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) = 0;
  // Slots 64-77: calls.
  virtual VelmoraError StartCallStateUpdates(uint32_t attributes) = 0;
  virtual VelmoraError StopCallStateUpdates() = 0;
  virtual VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* attributes) = 0;
  virtual VelmoraError StopCommunicationsUpdates() = 0;
  virtual VelmoraError StartListUpdates(const VelmoraIAPListUpdateRequest* request) = 0;
  virtual VelmoraError StopListUpdates() = 0;
  virtual VelmoraError InitiateCall(uint32_t type, const char* destination, uint32_t service, const char* address_book_id) = 0;
  virtual VelmoraError AcceptCall(uint32_t action, const char* call_uuid) = 0;
  virtual VelmoraError EndCall(uint32_t action, const char* call_uuid) = 0;
  virtual VelmoraError SwapCalls() = 0;
  virtual VelmoraError MergeCalls() = 0;
  virtual VelmoraError HoldStatusUpdate(uint32_t status, const char* call_uuid) = 0;
  virtual VelmoraError MuteStatusUpdate(uint32_t status) = 0;
  virtual VelmoraError SendDTMF(uint32_t tone, const char* call_uuid) = 0;
  // Slots 78-79.
  virtual VelmoraError SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* record) = 0;
  virtual VelmoraError BluetoothComponentInformation(uint32_t count,
                                                     const VelmoraIAPBluetoothComponentInformation* records) = 0;
  // Slots 80-83.
  virtual VelmoraError StartBluetoothConnectionUpdates() = 0;
  virtual VelmoraError StopBluetoothConnectionUpdates() = 0;
  virtual VelmoraError StartDestinationInformation(uint8_t options) = 0;
  virtual VelmoraError StopDestinationInformation() = 0;
  // Slots 84-92.
  virtual VelmoraError DestinationInformationStatus(const char* text, uint32_t status, uint32_t value) = 0;
  virtual VelmoraError RequestWiFiInformation() = 0;
  virtual VelmoraError AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration* record) = 0;
  virtual VelmoraError StartAssistiveTouch() = 0;
  virtual VelmoraError StopAssistiveTouch() = 0;
  virtual VelmoraError StartAssistiveTouchInformation() = 0;
  virtual VelmoraError StopAssistiveTouchInformation() = 0;
  virtual VelmoraError OOBBTPairingAccessoryInformation(uint16_t component, uint32_t value) = 0;
  virtual VelmoraError OOBBTPairingCompletionInformation(uint8_t result) = 0;
  // Slots 93-105: VoiceOver.
  virtual VelmoraError StartVoiceOver() = 0;
  virtual VelmoraError StopVoiceOver() = 0;
  virtual VelmoraError RequestVoiceOverMoveCursor(uint32_t direction) = 0;
  virtual VelmoraError RequestVoiceOverActivateCursor() = 0;
  virtual VelmoraError RequestVoiceOverScrollPage(uint32_t direction) = 0;
  virtual VelmoraError RequestVoiceOverSpeakText(uint64_t id, const char* text) = 0;
  virtual VelmoraError RequestVoiceOverPauseText() = 0;
  virtual VelmoraError RequestVoiceOverResumeText() = 0;
  virtual VelmoraError StartVoiceOverUpdates(uint8_t a, uint8_t b, uint8_t c) = 0;
  virtual VelmoraError StopVoiceOverUpdates() = 0;
  virtual VelmoraError RequestVoiceOverConfiguration(uint32_t a, uint32_t b) = 0;
  virtual VelmoraError StartVoiceOverCursorUpdates(uint8_t a, uint8_t b, uint8_t c, int32_t d) = 0;
  virtual VelmoraError StopVoiceOverCursorUpdates() = 0;
  // Slot 106.
  virtual VelmoraError IdentificationInformationUpdate(const char* name, const char* model, const char* manufacturer,
                                                       const char* serial, const char* firmware,
                                                       const char* hardware, const char* product_plan) = 0;
  // Slots 107-111: route guidance and app discovery.
  virtual VelmoraError StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag,
                                                 int32_t value) = 0;
  virtual VelmoraError StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) = 0;
  virtual VelmoraError StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest* record) = 0;
  virtual VelmoraError RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest* record) = 0;
  virtual VelmoraError StopAppDiscoveryUpdates() = 0;
  // Slots 112-113: Bluetooth pairing.
  virtual VelmoraError BluetoothPairingAccessoryInformation(uint16_t component, size_t size1, const uint8_t* bytes1,
                                                            size_t size2, const uint8_t* bytes2, size_t size3,
                                                            const uint8_t* bytes3, size_t size4,
                                                            const uint8_t* bytes4) = 0;
  virtual VelmoraError BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size, const char* text) = 0;
  // Slots 114-119: native External Accessory sessions (the "iapneap" data port).
  virtual VelmoraError AttachNEAPSession(int32_t session) = 0;
  virtual VelmoraError DetachNEAPSession(int32_t session) = 0;
  virtual VelmoraError SendNEAPData(int32_t session, const uint8_t* bytes, size_t size, int64_t* sent) = 0;
  virtual VelmoraError RecvNEAPData(int32_t session, uint8_t* buffer, size_t size, uint64_t* received) = 0;
  virtual VelmoraError CancelNEAPSession(int32_t session) = 0;
  virtual VelmoraError EnableNEAPSession(int32_t session) = 0;
};

#endif  // IDAX_IAP_DEVICE_H

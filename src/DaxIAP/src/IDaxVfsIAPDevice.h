#ifndef IDAX_VFS_IAP_DEVICE_H
#define IDAX_VFS_IAP_DEVICE_H

#include "IDaxIAPDevice.h"

/// The address of a value for the length of the call it is built in:
/// forwarders hand a record made of their arguments to the device.
template <class T>
inline const T* DaxIAPRecordOf(const T& record) {
  return &record;
}

// The device operations a client reaches through the device view, in slot
// order, one line each: X(slot, name, parameters, arguments of the
// IDaxIAPDevice operation of the same name). The view forwards each to the
// device unchanged; the remote proxy sends each as one request, and the
// SDK's table maps onto the same list, so the three cannot drift apart.
// Parameters are declared with the device's types: a 16- or 8-bit value is
// cut to that width by the call itself.
#define DAX_VFS_IAP_DEVICE_OPERATIONS(X)                                                                          \
  X(18, GetFileTransferSessionVersion, (uint8_t * version), (version))                                            \
  X(19, IdentificationInformationUpdate,                                                                          \
    (const char* name, const char* model, const char* manufacturer, const char* serial, const char* firmware,     \
     const char* hardware, const char* language),                                                                 \
    (name, model, manufacturer, serial, firmware, hardware, language))                                            \
  X(20, StartHID, (const char* component), (component))                                                           \
  X(21, SendHIDReport, (const char* component, const uint8_t* bytes, size_t size), (component, bytes, size))      \
  X(22, StopHID, (const char* component), (component))                                                            \
  X(23, ResumeDefaultPlayback, (), ())                                                                            \
  X(24, RequestAppLaunch, (const char* bundle_id, uint32_t alert), (bundle_id, alert))                            \
  X(25, SendEAPData, (uint16_t session, const uint8_t* bytes, size_t size, uint8_t flag),                         \
    (session, bytes, size, flag))                                                                                 \
  X(26, RecvEAPData, (uint16_t session, DaxArray<uint8_t> * data), (session, data))                               \
  X(27, AcceptEAPSession, (uint16_t session, const IDaxIAPEAPAnnounce* client), (session, client, nullptr))       \
  X(28, RemoveEAPSession, (uint16_t session, const IDaxIAPEAPAnnounce* client), (session, client, nullptr))       \
  X(29, SignalEAPSession, (uint16_t session), (session))                                                          \
  X(30, SendLocationInformation, (const VelmoraIAPLocationInformation* record), (record))                         \
  X(31, StartMediaLibraryInformation, (const DaxSharedRef<IDaxIAPMediaLibraryAccess>& client, uint32_t flags),    \
    (client, flags))                                                                                              \
  X(32, StopMediaLibraryInformation, (), ())                                                                      \
  X(33, StartMediaLibraryUpdates,                                                                                 \
    (const char* uid, const char* revision, uint64_t item_properties, uint32_t playlist_properties,               \
     uint64_t content_properties),                                                                                \
    (uid, DaxIAPRecordOf(VelmoraIAPMediaLibraryUpdateArguments{revision, item_properties, playlist_properties,    \
                                                               content_properties})))                             \
  X(34, StopMediaLibraryUpdates, (const char* uid), (uid))                                                        \
  X(35, SetMediaLibraryStatus, (uint32_t status), (status))                                                       \
  X(36, SignalMediaLibraryQueryUpdate, (uint32_t query_id), (query_id))                                           \
  X(37, SetMediaLibraryProgress, (const char* uid, uint32_t progress), (uid, progress))                           \
  X(38, SendPlayMediaLibraryCommand,                                                                              \
    (const char* library_id, uint32_t command, bool has_index, uint32_t index, bool has_uid, uint64_t uid,        \
     bool has_cid, uint64_t cid, uint64_t uid_count, const uint64_t* uids),                                       \
    (library_id, DaxIAPRecordOf(VelmoraIAPPlayMediaLibraryCommand{command, has_index, index, has_uid, uid,        \
                                                                  has_cid, cid, uid_count, uids})))               \
  X(39, StartPowerUpdates, (const VelmoraIAPPowerUpdateAttributes* record), (record))                             \
  X(40, StopPowerUpdates, (), ())                                                                                 \
  X(41, SendPowerSourceUpdate, (const VelmoraIAPPowerSourceUpdate* record), (record))                             \
  X(42, StartCallStateUpdates, (uint32_t flags), (flags))                                                         \
  X(43, StopCallStateUpdates, (), ())                                                                             \
  X(44, StartCommunicationsUpdates, (const VelmoraIAPCommunicationsUpdateAttributes* record), (record))           \
  X(45, StopCommunicationsUpdates, (), ())                                                                        \
  X(46, StartListUpdates, (const VelmoraIAPListUpdateRequest* record), (record))                                  \
  X(47, StopListUpdates, (), ())                                                                                  \
  X(48, InitiateCall, (uint32_t type, const char* destination, uint32_t service, const char* address_book_id),    \
    (type, destination, service, address_book_id))                                                                \
  X(49, AcceptCall, (uint32_t action, const char* call_uuid), (action, call_uuid))                                \
  X(50, EndCall, (uint32_t action, const char* call_uuid), (action, call_uuid))                                   \
  X(51, SwapCalls, (), ())                                                                                        \
  X(52, MergeCalls, (), ())                                                                                       \
  X(53, HoldStatusUpdate, (uint32_t status, const char* call_uuid), (status, call_uuid))                          \
  X(54, MuteStatusUpdate, (uint32_t status), (status))                                                            \
  X(55, SendDTMF, (uint32_t tone, const char* call_uuid), (tone, call_uuid))                                      \
  X(56, SendVehicleStatus, (const VelmoraIAPVehicleStatusRecord* record), (record))                               \
  X(57, BluetoothComponentInformation, (uint32_t count, const VelmoraIAPBluetoothComponentInformation* records),  \
    (count, records))                                                                                             \
  X(58, StartBluetoothConnectionUpdates, (), ())                                                                  \
  X(59, StopBluetoothConnectionUpdates, (), ())                                                                   \
  X(60, StartDestinationInformation, (uint8_t flag), (flag))                                                      \
  X(61, StopDestinationInformation, (), ())                                                                       \
  X(62, DestinationInformationStatus, (const char* identifier, uint32_t status, uint32_t value),                  \
    (identifier, status, value))                                                                                  \
  X(63, RequestWiFiInformation, (), ())                                                                           \
  X(64, AccessoryWiFiConfigurationInformation, (const VelmoraIAPAccessoryWiFiConfiguration* record), (record))    \
  X(65, StartAssistiveTouch, (), ())                                                                              \
  X(66, StopAssistiveTouch, (), ())                                                                               \
  X(67, StartAssistiveTouchInformation, (), ())                                                                   \
  X(68, StopAssistiveTouchInformation, (), ())                                                                    \
  X(69, OOBBTPairingAccessoryInformation, (uint16_t component, uint32_t value), (component, value))               \
  X(70, OOBBTPairingCompletionInformation, (uint8_t result), (result))                                            \
  X(71, StartVoiceOver, (), ())                                                                                   \
  X(72, StopVoiceOver, (), ())                                                                                    \
  X(73, RequestVoiceOverMoveCursor, (uint32_t direction), (direction))                                            \
  X(74, RequestVoiceOverActivateCursor, (), ())                                                                   \
  X(75, RequestVoiceOverScrollPage, (uint32_t direction), (direction))                                            \
  X(76, RequestVoiceOverSpeakText, (uint64_t flag, const char* text), (flag, text))                               \
  X(77, RequestVoiceOverPauseText, (), ())                                                                        \
  X(78, RequestVoiceOverResumeText, (), ())                                                                       \
  X(79, StartVoiceOverUpdates, (uint8_t a, uint8_t b, uint8_t c), (a, b, c))                                      \
  X(80, StopVoiceOverUpdates, (), ())                                                                             \
  X(81, RequestVoiceOverConfiguration, (uint32_t a, uint32_t b), (a, b))                                          \
  X(82, StartVoiceOverCursorUpdates, (uint8_t a, uint8_t b, uint8_t c, int32_t d), (a, b, c, d))                  \
  X(83, StopVoiceOverCursorUpdates, (), ())                                                                       \
  X(84, StartRouteGuidanceUpdates, (uint64_t count, const uint16_t* identifiers, uint8_t flag, int32_t value),    \
    (count, identifiers, flag, value))                                                                            \
  X(85, StopRouteGuidanceUpdates, (uint64_t count, const uint16_t* identifiers), (count, identifiers))            \
  X(86, StartAppDiscoveryUpdates, (const VelmoraIAPAppDiscoveryRequest* record), (record))                        \
  X(87, RequestAppDiscoveryAppIcons, (const VelmoraIAPAppIconRequest* record), (record))                     \
  X(88, StopAppDiscoveryUpdates, (), ())                                                                          \
  X(89, BluetoothPairingAccessoryInformation,                                                                     \
    (uint16_t component, size_t size1, const uint8_t* bytes1, size_t size2, const uint8_t* bytes2, size_t size3,  \
     const uint8_t* bytes3, size_t size4, const uint8_t* bytes4),                                                 \
    (component, size1, bytes1, size2, bytes2, size3, bytes3, size4, bytes4))                                      \
  X(90, BluetoothPairingStatus, (uint16_t component, uint8_t status, size_t size, const char* text),              \
    (component, status, size, text))

/// The device view of one Apple device ("iapdevice" URLs): an IDaxVfs whose
/// slots 16 and 17 open and close the client's iAP session and whose slots
/// 18 to 90 are the device operations of DAX_VFS_IAP_DEVICE_OPERATIONS. The
/// slot order is the contract with every caller. Every operation may be
/// called from any thread and returns the device's result unchanged.
class IDaxVfsIAPDevice : public IDaxVfs {
 public:
  /// The identifier, published by the engine (compared by address).
  static constexpr const char* iid = DaxPluginInterfaceIds::IDaxVfsIAPDevice;

  /// Slot 16. Opens the device for the client of params (its callbacks and
  /// options) and waits, without a time limit, until the open has ended;
  /// on success the device then reports the present state of the client's
  /// features to its callbacks. 13 without a device; the device's start
  /// or open result otherwise.
  virtual VelmoraError OpenIAP(DaxIAPOpenParameters& params) = 0;
  /// Slot 17. Ends the client's use of the device without waiting: 0
  /// without a device, else the device's result.
  virtual VelmoraError CloseIAP(DaxIAPOpenParameters& params) = 0;

#define DAX_VFS_IAP_DEVICE_DECLARE(slot, name, params, args) virtual VelmoraError name params = 0;
  DAX_VFS_IAP_DEVICE_OPERATIONS(DAX_VFS_IAP_DEVICE_DECLARE)
#undef DAX_VFS_IAP_DEVICE_DECLARE
};

#endif  // IDAX_VFS_IAP_DEVICE_H

#ifndef DAX_IAP2_INTERFACES_H
#define DAX_IAP2_INTERFACES_H

#include <stdint.h>

#include "DaxArray.h"
#include "DaxIAPSharedRef.h"
#include "DaxString.h"
#include "DaxTypes.h"

class DaxIAP2FileTransfer;
class MediaLibraryUpdateInfo;
struct DaxIAPPlayStatus;
class VelmoraIAPMediaItem;

/// An External Accessory session event as the engine reports it.
struct DaxIAP2EAPSessionEvent {
  uint32_t kind;           ///< 0 session started, 1 data, 2 session stopped
  uint16_t session_id;
  uint8_t protocol_index;  ///< start only, else 0
  uint16_t reserved;       ///< 0
};

/// What the protocol engine reports to the iAP2 device object: everything
/// it decodes from the Apple device. Called on the link's control thread
/// (OnDeviceError on whichever link thread failed); pointers handed in are
/// the caller's and valid during the call only. Every operation returns a
/// VelmoraError, which the engine passes on as its handler's result.
class IDaxIAP2DeviceListener {
 public:
  virtual ~IDaxIAP2DeviceListener() {}
  /// The link failed with error; no start-up wait succeeds after it.
  virtual VelmoraError OnDeviceError(VelmoraError error) = 0;
  /// The now-playing application's display name and bundle id (each may be null).
  virtual VelmoraError OnNowPlayingAppName(const char* display_name, const char* bundle_id) = 0;
  /// The device's shuffle mode (its iAP2 value).
  virtual VelmoraError OnShuffleMode(uint8_t mode) = 0;
  /// The device's repeat mode (its iAP2 value).
  virtual VelmoraError OnRepeatMode(uint8_t mode) = 0;
  /// An External Accessory session started or stopped.
  virtual VelmoraError OnEAPSessionEvent(const DaxIAP2EAPSessionEvent& event) = 0;
  /// Data of an External Accessory session.
  virtual VelmoraError OnEAPSessionData(const DaxIAP2EAPSessionEvent& event, const DaxArray<uint8_t>& data) = 0;
  /// The device's name.
  virtual VelmoraError OnDeviceName(const char* name) = 0;
  /// The device's current language.
  virtual VelmoraError OnDeviceLanguage(const char* language) = 0;
  /// The device's time (seconds), time-zone and daylight-saving offsets,
  /// and when the message was received.
  virtual VelmoraError OnDeviceTimeUpdate(uint64_t seconds, int16_t zone_offset, int8_t dst_offset,
                                          DaxTime received) = 0;
  /// The device's UUID.
  virtual VelmoraError OnDeviceUUID(const char* uuid) = 0;
  /// The wireless CarPlay status.
  virtual VelmoraError OnWirelessCarPlayUpdate(uint8_t status) = 0;
  /// The device's transport identifiers (each may be null).
  virtual VelmoraError OnDeviceTransportIdentifier(const char* usb_serial_number, const char* bluetooth_mac) = 0;
  /// The now-playing media item and the file-transfer id of its artwork,
  /// -1 when none was announced (every byte value is a transfer id).
  virtual VelmoraError OnNowPlayingMediaItem(const VelmoraIAPMediaItem* item, int32_t artwork_transfer_id) = 0;
  /// The now-playing play status.
  virtual VelmoraError OnNowPlayingPlayback(const DaxIAPPlayStatus* status) = 0;
  /// A finished cover-art transfer.
  virtual VelmoraError OnNowPlayingCoverArt(DaxIAP2FileTransfer* transfer) = 0;
  /// A finished playback-queue transfer.
  virtual VelmoraError OnNowPlayingPlaylist(DaxIAP2FileTransfer* transfer) = 0;
  /// The playback queue became empty.
  virtual VelmoraError OnEmptyNowPlayingPlaylist() = 0;
  /// The radio station's name (raw bytes).
  virtual VelmoraError OnNowPlayingPlaylistRadioStation(const DaxArray<uint8_t>& name) = 0;
  /// A media library the device offers.
  virtual VelmoraError OnMediaLibraryInformation(const char* name, const char* unique_id, uint8_t type) = 0;
  /// A media-library update.
  virtual VelmoraError OnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>& update) = 0;
  /// A HID kind the identification declared (0 first, then each kind).
  virtual VelmoraError OnIdentifyHID(uint32_t kind) = 0;
  /// The device starts native HID.
  virtual VelmoraError OnStartNativeHID() = 0;
  /// The native External Accessory sessions changed.
  virtual VelmoraError OnNativeEAPSessionActivity() = 0;
};

#endif  // DAX_IAP2_INTERFACES_H

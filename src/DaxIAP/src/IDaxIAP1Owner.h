#ifndef IDAX_IAP1_OWNER_H
#define IDAX_IAP1_OWNER_H

#include <stdint.h>

#include "DaxArray.h"
#include "DaxIAPEAPAnnounce.h"

/// What the iAP1 engine reports to the iAP1 device that owns it, in the
/// owner's slot order. Called on the link's threads: the control thread for
/// the device's notifications and handed-over artwork (it may send and wait
/// for commands from there), whichever link thread fails first for
/// OnDeviceError.
class IDaxIAP1Owner {
 public:
  virtual ~IDaxIAP1Owner() {}
  /// The link failed with error (164: the device is stunned).
  virtual VelmoraError OnDeviceError(VelmoraError error) = 0;
  /// The now-playing application changed; either text may be null.
  virtual VelmoraError OnNowPlayingAppName(const char* display_name, const char* bundle_id) = 0;
  /// The device's shuffle setting, as its iAP1 value.
  virtual VelmoraError OnShuffleModeChanged(uint8_t value) = 0;
  /// The device's repeat setting, as its iAP1 value.
  virtual VelmoraError OnRepeatModeChanged(uint8_t value) = 0;
  /// An External Accessory session record without data.
  virtual VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record) = 0;
  /// An External Accessory session record with its data.
  virtual VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& data) = 0;
  /// The now-playing track index changed; count points to the now-playing
  /// list's length.
  virtual VelmoraError OnNowPlayingTrackIndex(uint32_t index, uint32_t* count) = 0;
  /// Asynchronous artwork of transaction_id: its bytes, or null when the
  /// transfer failed.
  virtual VelmoraError OnNowPlayingCoverArt(DaxArray<uint8_t>* data, int32_t transaction_id) = 0;
  /// The now-playing list changed.
  virtual VelmoraError OnNowPlayingPlaylistChanged() = 0;
  /// The device's database changed.
  virtual VelmoraError OnDatabaseChanged() = 0;
};

#endif  // IDAX_IAP1_OWNER_H

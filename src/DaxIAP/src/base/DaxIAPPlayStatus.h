#ifndef DAX_IAP_PLAY_STATUS_H
#define DAX_IAP_PLAY_STATUS_H

#include <stdint.h>
#include <string.h>

/// The play status of the Apple device as the protocol engines keep it and
/// the audio reader hands it to the tracks: one packed 78-byte record that
/// is compared and copied whole.
struct __attribute__((packed)) DaxIAPPlayStatus {
  uint64_t track_id;           ///< now-playing index + 1 while playing, FFW, REW or paused; 0 after a stop
  uint32_t position_ms;        ///< milliseconds into the track
  uint32_t track_length_ms;
  uint32_t state;              ///< DaxIAPPlayState
  int32_t now_playing_index;   ///< -1 when none
  uint32_t now_playing_count;
  uint32_t flags;              ///< bit 1: the current track is an audiobook
  uint32_t seek;
  uint16_t speed;              ///< effective speed in permille; 0 after a stop
  uint16_t audiobook_speed;    ///< 500, 1000 or 2000 permille
  uint64_t track_uid;
  uint8_t reserved1[10];
  uint16_t chapter_index;      ///< one-based; 0 without chapters
  uint16_t chapter_count;
  uint32_t shuffle;            ///< 0 off, 1 tracks, 2 albums; 3 until first reported
  uint32_t repeat;             ///< 0 off, 1 one, 2 all; 3 until first reported
  uint64_t title_hash;         ///< DaxIAPTitleHash of the current item (when title-hash matching is on)
};

static_assert(sizeof(DaxIAPPlayStatus) == 78, "the play status is a 78-byte record");

/// Values of DaxIAPPlayStatus::state.
enum DaxIAPPlayState : uint32_t {
  kDaxIAPPlayStopped = 0,
  kDaxIAPPlayPlaying = 1,
  kDaxIAPPlayFastForward = 2,
  kDaxIAPPlayRewind = 3,
  kDaxIAPPlayPaused = 4,
};

/// The play status before anything was reported: zero, no now-playing
/// index, shuffle and repeat unknown (3).
inline void DaxIAPPlayStatusInit(DaxIAPPlayStatus* status) {
  memset(status, 0, sizeof *status);
  status->now_playing_index = -1;
  status->shuffle = 3;
  status->repeat = 3;
}

/// One step of the 64-bit FNV-1a hash over size bytes, from hash.
inline uint64_t DaxIAPFnv1a64(uint64_t hash, const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<uint8_t>(bytes[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

/// The title hash that tells one item from another when the device's track
/// identifiers cannot: FNV-1a of the title exclusive-or FNV-1a of the
/// album title (a null text adds nothing). The track computes it for its
/// item and the now-playing code for the device's current one, so both
/// sides must call this one function.
inline uint64_t DaxIAPTitleHash(const char* title, const char* album_title) {
  const uint64_t kBasis = 0xcbf29ce484222325ull;
  uint64_t hash = 0;
  if (title) hash ^= DaxIAPFnv1a64(kBasis, title, strlen(title));
  if (album_title) hash ^= DaxIAPFnv1a64(kBasis, album_title, strlen(album_title));
  return hash;
}

/// What the device's GetTrackInfo writes for a track URL.
struct DaxIAPTrackInfo {
  uint64_t track_id;     ///< the item's identifier; 0 for "whatever plays now"
  uint32_t vfs_type;     ///< VFS type code of the object
  uint32_t duration_ms;
  uint32_t media_type;   ///< iAP media type: 1 now playing, 2 library item, 3 audiobook, 4 Genius, 5 radio
};

#endif  // DAX_IAP_PLAY_STATUS_H

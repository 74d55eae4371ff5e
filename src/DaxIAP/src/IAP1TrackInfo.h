#ifndef IAP1_TRACK_INFO_H
#define IAP1_TRACK_INFO_H

#include <stdint.h>

#include "DaxArray.h"
#include "DaxString.h"

/// One chapter of a track: start and duration in milliseconds, its name.
struct IAP1ChapterInfo {
  uint32_t start;
  uint32_t duration;
  DaxString name;
  IAP1ChapterInfo() : start(0), duration(0) {}
};

/// An artwork format a track has images in: the device's format id and
/// how many images of it the track has.
struct IAP1TrackArtworkFormat {
  uint16_t format_id;
  uint16_t count;
};

/// A date as the device sends it in track information.
struct IAP1TrackDate {
  uint8_t seconds;
  uint8_t minutes;
  uint8_t hours;
  uint8_t day;
  uint8_t month;
  uint16_t year;
};

/// What the device told about one track, decoded from the entries of a
/// track-information answer (DaxIAP1Cmd::DecodeTrackInfo). The decoder writes
/// only the members the answer carries an entry for; the others keep what
/// the caller put there (a value-initialised record: zeros and empty texts).
/// Arrays of records relocate bytewise, which every member allows.
struct IAP1TrackInfo {
  uint32_t capabilities;           ///< type 0: capability bits (bit 2: the track has artwork)
  DaxString title;                 ///< type 1
  DaxString artist;                ///< type 2
  DaxString album;                 ///< type 3
  DaxString genre;                 ///< type 4
  DaxString composer;              ///< type 5
  uint32_t duration;               ///< type 6, milliseconds
  uint64_t uid;                    ///< type 7
  DaxArray<IAP1ChapterInfo> chapters;  ///< type 8 sizes it, 9 and 10 fill it
  DaxArray<uint8_t> lyrics;        ///< type 11: every lyrics text with its zero byte
  DaxString description;           ///< type 12
  uint32_t track_number;           ///< type 13
  uint32_t disc_number;            ///< type 14
  uint32_t play_count;             ///< type 15
  uint32_t value16;                ///< type 16
  IAP1TrackDate release_date;      ///< type 17
  IAP1TrackDate second_date;       ///< type 18
  uint32_t year;                   ///< type 19
  uint32_t rating;                 ///< type 20
  DaxString text21;                ///< type 21
  uint32_t value22;                ///< type 22
  uint32_t value23;                ///< type 23
  uint32_t value24;                ///< type 24
  uint32_t data_rate;              ///< type 25
  uint32_t value26;                ///< type 26
  uint32_t pair27[2];              ///< type 27
  /// The formats the track has artwork in, when its caller asked the device
  /// (no track-information type carries them): empty means the device's
  /// own formats apply.
  DaxArray<IAP1TrackArtworkFormat> artwork_formats;

  IAP1TrackInfo()
      : capabilities(0), duration(0), uid(0), track_number(0), disc_number(0), play_count(0), value16(0),
        release_date(), second_date(), year(0), rating(0), value22(0), value23(0), value24(0), data_rate(0),
        value26(0), pair27{0, 0} {}
};

#endif  // IAP1_TRACK_INFO_H

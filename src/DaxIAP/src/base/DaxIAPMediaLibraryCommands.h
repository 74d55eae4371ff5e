#ifndef DAX_IAP_MEDIA_LIBRARY_COMMANDS_H
#define DAX_IAP_MEDIA_LIBRARY_COMMANDS_H

#include <stdint.h>

// Value records of two media-library device operations whose callers (the
// device view, the remote proxy, the SDK) hand their members one by one:
// the view builds the record, the device core and the stacks read it. The
// fields stand in the order the remote protocol carries them. Both are
// passed by pointer and only read during the call.

/// What StartMediaLibraryUpdates asks of one library (its identifier is the
/// operation's own argument).
struct VelmoraIAPMediaLibraryUpdateArguments {
  const char* last_known_revision;       ///< may be null: the library is new to the accessory
  uint64_t media_item_properties;        ///< which item properties the updates carry
  uint32_t playlist_properties;          ///< which playlist properties the updates carry
  uint64_t playlist_content_properties;  ///< which playlist-content properties (0: none)
};

/// A media-library play command with its optional values.
struct VelmoraIAPPlayMediaLibraryCommand {
  uint32_t command;
  bool has_start_index;
  uint32_t start_index;
  bool has_item_id;
  uint64_t item_id;
  bool has_collection_id;
  uint64_t collection_id;
  uint64_t item_id_count;    ///< number of entries of item_ids
  const uint64_t* item_ids;  ///< may be null when the count is 0
};

/// A list of media items to play, by unique identifier: each value is
/// stored most significant byte first, as the device protocols carry it.
struct VelmoraIAPUIDList {
  uint64_t count;            ///< number of identifiers
  const uint64_t* uids;      ///< big-endian values; may be null when the count is 0
};

#endif  // DAX_IAP_MEDIA_LIBRARY_COMMANDS_H

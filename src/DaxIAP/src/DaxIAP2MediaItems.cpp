// The MediaItem and MediaPlaylist decoders of the engine, and the cover-art
// transfer a now-playing or library item announces.

#include <stddef.h>
#include <string.h>

#include "DaxIAP2.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxLogEx.h"

namespace {

// Reads MediaItem and MediaPlaylist parameter groups into the caller's views and prepares the
// transfer for an item's cover art. OnMediaItem looks each parameter up in a table indexed by id,
// which gives the way to read it and the offset to write to; after the loop it calls ArmCoverArt
// if artwork is to be fetched. Texts stay in the message or in the caller's DaxIAP2Texts. Both
// decoders write only the fields they find, so the views must be zeroed beforehand.
const DaxLogEx::Description kIap2MediaItemsLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_media_items_log(kIap2MediaItemsLogDescription);
// Media-library traffic is large and traced on its own.
const DaxLogEx::Description kIap2MediaLibraryUpdateLogDescription = {"Velmora/iAP/iAP2/protocol/medialibupd",
                                                                     "DaxIAP2", 1};
const DaxLogEx::Logger s_iap2_medialibupd_log(kIap2MediaLibraryUpdateLogDescription);

/// How a MediaItem parameter's data is read.
enum Iap2MediaItemKind : uint8_t {
  kIap2ItemU64,
  kIap2ItemU32,
  kIap2ItemU16,
  kIap2ItemU8,
  kIap2ItemBool,
  kIap2ItemText,
  kIap2ItemArtwork,
  kIap2ItemIgnored,
};

struct Iap2MediaItemField {
  // The kind fixes both the length accepted and the type written, so it must match the field's
  // type in the view.
  Iap2MediaItemKind kind;
  size_t offset;  ///< of the field's {presence, value} pair in the view
  const char* name;
};

#define IAP2_ITEM_FIELD(kind, field) \
  { kind, offsetof(VelmoraIAPMediaItemView, field), #field }

/// Indexed by parameter id (0 to 27).
const Iap2MediaItemField kIap2MediaItemFields[] = {
    IAP2_ITEM_FIELD(kIap2ItemU64, PersistentIdentifier),
    IAP2_ITEM_FIELD(kIap2ItemText, Title),
    IAP2_ITEM_FIELD(kIap2ItemU8, MediaType),
    IAP2_ITEM_FIELD(kIap2ItemU8, Rating),
    IAP2_ITEM_FIELD(kIap2ItemU32, PlaybackDurationInMilliseconds),
    IAP2_ITEM_FIELD(kIap2ItemU64, AlbumPersistentIdentifier),
    IAP2_ITEM_FIELD(kIap2ItemText, AlbumTitle),
    IAP2_ITEM_FIELD(kIap2ItemU16, AlbumTrackNumber),
    IAP2_ITEM_FIELD(kIap2ItemU16, AlbumTrackCount),
    IAP2_ITEM_FIELD(kIap2ItemU16, AlbumDiscNumber),
    IAP2_ITEM_FIELD(kIap2ItemU16, AlbumDiscCount),
    IAP2_ITEM_FIELD(kIap2ItemU64, ArtistPersistentIdentifier),
    IAP2_ITEM_FIELD(kIap2ItemText, Artist),
    IAP2_ITEM_FIELD(kIap2ItemU64, AlbumArtistPersistentIdentifier),
    IAP2_ITEM_FIELD(kIap2ItemText, AlbumArtist),
    IAP2_ITEM_FIELD(kIap2ItemU64, GenrePersistentIdentifier),
    IAP2_ITEM_FIELD(kIap2ItemText, Genre),
    IAP2_ITEM_FIELD(kIap2ItemU64, ComposerPersistentIdentifier),
    IAP2_ITEM_FIELD(kIap2ItemText, Composer),
    IAP2_ITEM_FIELD(kIap2ItemBool, IsPartOfCompilation),
    {kIap2ItemIgnored, 0, nullptr},
    IAP2_ITEM_FIELD(kIap2ItemBool, IsLikeSupported),
    IAP2_ITEM_FIELD(kIap2ItemBool, IsBanSupported),
    IAP2_ITEM_FIELD(kIap2ItemBool, IsLiked),
    IAP2_ITEM_FIELD(kIap2ItemBool, IsBanned),
    IAP2_ITEM_FIELD(kIap2ItemBool, IsResidentOnDevice),
    {kIap2ItemArtwork, offsetof(VelmoraIAPMediaItemView, Artwork), "ArtworkFileTransferIdentifier"},
    IAP2_ITEM_FIELD(kIap2ItemU16, ChapterCount),
};

#undef IAP2_ITEM_FIELD

// Ids from here on are unknown and skipped. The entry for id 20 must stay as a placeholder, or ids
// 21 to 26 would each write the field of the next id.
constexpr uint32_t kIap2MediaItemFieldCount = sizeof kIap2MediaItemFields / sizeof kIap2MediaItemFields[0];

// Reads a big-endian number: bytes 01 2C give 0x012C, 300. More than 8 bytes would push the first
// ones out of the value; the callers pass 2, 4 or 8.
uint64_t Iap2MediaItemsBig(const uint8_t* p, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value = value << 8 | p[i];
  return value;
}

/// Data length a kind must have (0: any length but 0, for texts).
size_t Iap2MediaItemsLength(Iap2MediaItemKind kind) {
  switch (kind) {
    case kIap2ItemU64: return 8;
    case kIap2ItemU32: return 4;
    case kIap2ItemU16: return 2;
    case kIap2ItemU8:
    case kIap2ItemBool:
    case kIap2ItemArtwork: return 1;
    default: return 0;
  }
}

/// Writes one {presence, value} field at its offset. Integer fields of the
/// view are VelmoraIAPOptional<T>: the value lies at the offset of Value.
template <class T>
void Iap2MediaItemsPut(VelmoraIAPMediaItemView* item, size_t offset, uint8_t present, T value) {
  // The compiler cannot check this cast: T must be the value type of the field at offset, or Value
  // lands in the wrong bytes.
  VelmoraIAPOptional<T>* field = reinterpret_cast<VelmoraIAPOptional<T>*>(reinterpret_cast<char*>(item) + offset);
  field->Present = present;
  field->Value = value;
}

}  // namespace

// A parameter_mask marks a now-playing update, a null one a library item. In the first, a zero in
// the wider numbers or an empty text sets Present to 0 while its mask bit is still set, so the
// caller can tell a cleared field from one not sent; in the second such a value is present.
VelmoraError DaxIAP2::OnMediaItem(const DaxIAP2Message::Group& group, DaxIAP2Texts* texts,
                                  VelmoraIAPMediaItemView* item, int32_t* artwork_transfer_id,
                                  uint64_t* parameter_mask) {
  const bool now_playing = parameter_mask != nullptr;
  const DaxLogEx::Logger& log = now_playing ? s_iap2_media_items_log : s_iap2_medialibupd_log;
  DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnMediaItem() - np = %d", static_cast<void*>(this), now_playing ? 1 : 0);
  int32_t artwork_id = -1;
  // Both outputs get their empty values before the argument check, so they are defined on every
  // return.
  if (artwork_transfer_id) *artwork_transfer_id = -1;
  if (parameter_mask) *parameter_mask = 0;
  if (!item || !texts) return DAXERR_INVALID_ARG;

  for (uint32_t i = 0; i < group.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = group.At(i);
    if (p.id >= kIap2MediaItemFieldCount) continue;
    const Iap2MediaItemField& field = kIap2MediaItemFields[p.id];
    if (field.kind == kIap2ItemIgnored) continue;
    size_t wanted = Iap2MediaItemsLength(field.kind);
    // A fixed-size kind needs its exact length and a text at least one byte. A U16 of 4 bytes is
    // skipped without an error, and its mask bit stays clear.
    if (wanted ? p.length != wanted : p.length == 0) continue;

    uint8_t present = 1;
    char marker = '+';
    switch (field.kind) {
      case kIap2ItemU64: {
        uint64_t v = Iap2MediaItemsBig(p.data, 8);
        if (now_playing) present = v != 0;
        Iap2MediaItemsPut<uint64_t>(item, field.offset, present, v);
        marker = present ? '+' : '-';
        DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "-> %c%s: %llu", marker, field.name, static_cast<unsigned long long>(v));
        break;
      }
      case kIap2ItemU32: {
        uint32_t v = static_cast<uint32_t>(Iap2MediaItemsBig(p.data, 4));
        if (now_playing) present = v != 0;
        Iap2MediaItemsPut<uint32_t>(item, field.offset, present, v);
        marker = present ? '+' : '-';
        DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "-> %c%s: %u", marker, field.name, v);
        break;
      }
      case kIap2ItemU16: {
        uint16_t v = static_cast<uint16_t>(Iap2MediaItemsBig(p.data, 2));
        if (now_playing) present = v != 0;
        Iap2MediaItemsPut<uint16_t>(item, field.offset, present, v);
        marker = present ? '+' : '-';
        DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "-> %c%s: %d", marker, field.name, v);
        break;
      }
      case kIap2ItemU8:
      case kIap2ItemBool: {
        // Unlike the wider numbers, a 0 here is present in a now-playing update too, so a liked
        // flag can go back to 0. A bool byte of 5 is stored as 1.
        uint8_t v = p.data[0];
        if (field.kind == kIap2ItemBool) v = v != 0;
        Iap2MediaItemsPut<uint8_t>(item, field.offset, 1, v);
        DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "-> %c%s: %d", marker, field.name, v);
        break;
      }
      case kIap2ItemText: {
        // Up to the NUL; one the device left out is added in a copy.
        const char* text = texts->Read(p);
        if (!text) {
          DAXLOG(log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnMediaItem: error copying %s: %e", static_cast<void*>(this),
                 field.name, DAXERR_OUT_OF_MEMORY);
          return DAXERR_OUT_OF_MEMORY;
        }
        if (now_playing) present = text[0] != 0;
        Iap2MediaItemsPut<const char*>(item, field.offset, present, text);
        marker = present ? '+' : '-';
        DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "-> %c%s: %s", marker, field.name, text);
        break;
      }
      case kIap2ItemArtwork: {
        uint8_t id = p.data[0];
        // A later occurrence replaces what an earlier one asked for.
        artwork_id = -1;
        // A cover art the device set up before naming it (a version-2 setup
        // carries its type) waits for this item to start it: not known yet.
        DaxSharedRef<DaxIAP2FileTransfer> waiting;
        // ArmCoverArt takes a known transfer only in this state, so a cover art in another state
        // is left alone by the branch below.
        const bool set_up_first = FindFileTransfer(id, &waiting) == DAX_OK && waiting.get() &&
                                  waiting->State() == DaxIAP2FileTransfer::kStateSetupReceived;
        // Nothing is armed and the view's Artwork stays as it was, though the mask bit is still
        // set after the switch.
        if (IsCoverArtTransfer(id) && !set_up_first) {
          DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "->  ArtworkFileTransferIdentifier: %d (already known)", id);
        } else if (IsValidFileTransferID(id)) {
          // Identifier 0 means no artwork: the count becomes 0 and no transfer is armed. Another
          // valid one marks the artwork as pending and is armed after the loop.
          if (id != 0) {
            item->Artwork.ByteCount = kVelmoraIAPArtworkPending;
            item->Artwork.Bytes = nullptr;
            artwork_id = id;
            DAXLOG(log, DaxLogEx::LEVEL_DEBUG, "->  ArtworkFileTransferIdentifier: %d", id);
          } else {
            item->Artwork.ByteCount = 0;
            item->Artwork.Bytes = nullptr;
          }
        }
        break;
      }
      default:
        continue;
    }
    // The table ends at id 27, so the modulo changes nothing; Title, id 1, sets mask 2. Skipped
    // parameters do not get this far.
    if (parameter_mask) *parameter_mask |= uint64_t(1) << (p.id % 64);
  }

  if (artwork_id < 0) return DAX_OK;
  if (artwork_transfer_id) *artwork_transfer_id = artwork_id;
  // Done after the loop because the persistent identifier and the duration may follow the artwork
  // parameter in the group. If either was not sent, the zero of the caller's cleared view goes
  // along. An error here is returned although the item has been filled.
  return ArmCoverArt(static_cast<uint8_t>(artwork_id), item->PersistentIdentifier.Value,
                     item->PlaybackDurationInMilliseconds.Value);
}

// Uses the transfer already in the table under id, or makes a new one. A known transfer must be in
// the setup-received state; another state, or an empty reference, gives DAXERR_NOT_AVAILABLE.
VelmoraError DaxIAP2::ArmCoverArt(uint8_t id, uint64_t uid, uint32_t duration) {
  DaxSharedRef<DaxIAP2FileTransfer> transfer;
  bool created = false;
  auto* entry = m_file_transfers.Find(id);
  if (entry != m_file_transfers.end()) {
    transfer = entry->value;
    if (!transfer.get() || transfer->State() != DaxIAP2FileTransfer::kStateSetupReceived) {
      DAXLOG(s_iap2_media_items_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnMediaItem: error state of cover art transfer with id = %d: %e", static_cast<void*>(this), id,
             DAXERR_NOT_AVAILABLE);
      return DAXERR_NOT_AVAILABLE;
    }
  } else {
    if (DaxSharedRef<DaxIAP2FileTransfer>::Make(&transfer) != DAX_OK) {
      DAXLOG(s_iap2_media_items_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnMediaItem: allocating cover art transfer with id = %d failed: %e", static_cast<void*>(this), id,
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    created = true;
  }
  VelmoraError err = transfer->Init_Coverart(id, uid, duration, &m_link);
  // A new transfer enters the table only after Init_Coverart succeeded, so a failed one leaves no
  // entry behind; one found in the table is already there and is not added again.
  if (!err && created) err = AddFileTransfer(id, transfer);
  if (err) {
    DAXLOG(s_iap2_media_items_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnMediaItem: starting cover art transfer with id = %d failed: %e", static_cast<void*>(this), id, err);
  }
  return err;
}

// Decodes the group itself, and bad framing is reported before null arguments are. Parameters of
// the wrong length are skipped. contained_items_transfer_id is written only when a valid
// identifier is found, so the caller must preset it, as OnMediaLibraryUpdate does with -1.
VelmoraError DaxIAP2::OnMediaPlaylist(const uint8_t* data, size_t length, DaxIAP2Texts* texts,
                                      VelmoraIAPMediaPlaylistView* playlist, int32_t* contained_items_transfer_id) {
  DaxIAP2Message::Group group;
  if (group.Decode(data, length) != DAX_OK) return DAXERR_CORRUPT;
  if (!playlist || !texts) return DAXERR_INVALID_ARG;
  for (uint32_t i = 0; i < group.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = group.At(i);
    switch (p.id) {
      case 0:
      case 2:
        if (p.length == 8) {
          VelmoraIAPOptionalU64& field = p.id == 0 ? playlist->PersistentIdentifier : playlist->ParentPersistentIdentifier;
          field.Present = 1;
          field.Value = Iap2MediaItemsBig(p.data, 8);
          DAXLOG(s_iap2_medialibupd_log, DaxLogEx::LEVEL_DEBUG, "-> %s: %llu",
                 p.id == 0 ? "PersistentIdentifier" : "ParentPersistentIdentifier",
                 static_cast<unsigned long long>(field.Value));
        }
        break;
      case 1: {
        // Read as in OnMediaItem; the holder outlives this group.
        if (p.length == 0) break;
        const char* name = texts->Read(p);
        if (!name) return DAXERR_OUT_OF_MEMORY;
        playlist->Name.Present = 1;
        playlist->Name.Value = name;
        DAXLOG(s_iap2_medialibupd_log, DaxLogEx::LEVEL_DEBUG, "-> Name: %s", playlist->Name.Value);
        break;
      }
      case 3:
      case 4:
      case 6:
        if (p.length == 1) {
          VelmoraIAPOptionalU8& field = p.id == 3 ? playlist->Flag1 : p.id == 4 ? playlist->Flag2 : playlist->Flag3;
          field.Present = 1;
          field.Value = p.data[0] != 0;
          DAXLOG(s_iap2_medialibupd_log, DaxLogEx::LEVEL_DEBUG, "-> %s: %d",
                 p.id == 3 ? "IsGeniusMix" : p.id == 4 ? "IsFolder" : "IsiTunesRadioStation", field.Value);
        }
        break;
      case 5:
        // The playlist's items come as a list in this file transfer, which the caller arms.
        if (p.length == 1 && IsValidFileTransferID(p.data[0])) {
          if (contained_items_transfer_id) *contained_items_transfer_id = p.data[0];
          DAXLOG(s_iap2_medialibupd_log, DaxLogEx::LEVEL_DEBUG, "-> ContainedMediaItemsFileTransferIdentifier: %d",
                 p.data[0]);
        }
        break;
      case 7:
        // The parameter's presence is enough and its data is not read. The transfer is not named
        // here, so the caller looks for it by library and playlist identifier.
        playlist->MediaItems.Count = kVelmoraIAPContentPending;
        playlist->MediaItems.Items = nullptr;
        DAXLOG(s_iap2_medialibupd_log, DaxLogEx::LEVEL_DEBUG, "-> ContentTransfer");
        break;
      default:
        break;
    }
  }
  return DAX_OK;
}

// The media item, playlist, library-information and media-library update
// records, and the item receiver handed to media-library clients.

#include "DaxIAPMediaLibraryAccess.h"

#include <string.h>

#include "DaxArray.h"
#include "DaxIAPRecordText.h"

namespace {

// Bytes held and bytes still pending exclude each other. Store sets one bit and clears the other,
// and clears both when the bytes cannot be kept.
constexpr uint32_t kArtworkBits = VELMORA_IAP_ITEM_ARTWORK | VELMORA_IAP_ITEM_ARTWORK_PENDING;

// Sets bit in *flags when the boolean is present and true, clears it otherwise.
void SetFlagFrom(uint32_t* flags, const VelmoraIAPOptionalU8& value, uint32_t bit) {
  if (value.Present && value.Value) {
    *flags |= bit;
  } else {
    *flags &= ~bit;
  }
}

// Two absent values are equal whatever their Value fields hold, so a leftover Value behind Present
// == 0 makes no difference.
template <class T>
bool SameOptional(const VelmoraIAPOptional<T>& a, const VelmoraIAPOptional<T>& b) {
  return a.Present == b.Present && (!a.Present || a.Value == b.Value);
}

}  // namespace

// ---------------------------------------------------------------------------
// VelmoraIAPMediaItem

VelmoraIAPMediaItem::VelmoraIAPMediaItem() : m_flags(0), m_received_attributes(0) { Clear(); }

// The memset covers the view base alone, because the strings and the artwork array of the derived
// part must not be overwritten as raw bytes. They are emptied one by one, and the view pointers
// that led into them are gone by then.
void VelmoraIAPMediaItem::Clear() {
  memset(static_cast<VelmoraIAPMediaItemView*>(this), 0, sizeof(VelmoraIAPMediaItemView));
  DaxIAPEmptyText(m_title);
  DaxIAPEmptyText(m_album_title);
  DaxIAPEmptyText(m_artist);
  DaxIAPEmptyText(m_album_artist);
  DaxIAPEmptyText(m_genre);
  DaxIAPEmptyText(m_composer);
  m_artwork.resize(0);
  m_flags = 0;
  m_received_attributes = 0;
}

// Copies the whole view first, borrowed pointers included, then replaces the text and artwork
// pointers with ones into this item's own storage. A text that fails does not stop the rest: the
// first error is remembered and returned at the end, while an artwork failure returns at once.
VelmoraError VelmoraIAPMediaItem::Store(const VelmoraIAPMediaItemView& view, uint64_t received_attributes) {
  *static_cast<VelmoraIAPMediaItemView*>(this) = view;
  m_received_attributes = received_attributes;
  VelmoraError err = DAX_OK;
  struct TextField {
    DaxString* storage;
    VelmoraIAPOptionalString* field;
    const char* source;
  };
  const TextField texts[] = {
      {&m_title, &Title, view.Title.Value},           {&m_album_title, &AlbumTitle, view.AlbumTitle.Value},
      {&m_artist, &Artist, view.Artist.Value},        {&m_album_artist, &AlbumArtist, view.AlbumArtist.Value},
      {&m_genre, &Genre, view.Genre.Value},           {&m_composer, &Composer, view.Composer.Value},
  };
  // The loop runs on after an error, so that a later field is not left with the caller's pointer.
  for (const TextField& t : texts) {
    VelmoraError e = DaxIAPStoreOptionalText(t.field->Present, *t.storage, t.source, &t.field->Value);
    if (!err) err = e;
  }

  // Three cases: bytes with a count are copied; the pending marker without bytes becomes an empty
  // artwork plus the pending bit; anything else leaves the artwork bits and buffer as they were,
  // which is why StoreItem clears a list item first.
  if (view.Artwork.ByteCount != 0 && view.Artwork.Bytes) {
    m_artwork.resize(0);
    // The limit is checked on the 64-bit count before the cast, which would otherwise cut it:
    // 0x100000005 would be appended as 5 bytes while ByteCount still gave the full size.
    if (view.Artwork.ByteCount > kDaxArrayMaxBytes ||
        m_artwork.append(reinterpret_cast<const char*>(view.Artwork.Bytes),
                         static_cast<uint32_t>(view.Artwork.ByteCount)) != DAX_OK) {
      m_flags &= ~kArtworkBits;
      Artwork.ByteCount = 0;
      Artwork.Bytes = nullptr;
      return DAXERR_OUT_OF_MEMORY;
    }
    // The pointer is taken after the append, which may have moved the buffer.
    Artwork.Bytes = reinterpret_cast<const uint8_t*>(m_artwork.data());
    m_flags = (m_flags | VELMORA_IAP_ITEM_ARTWORK) & ~VELMORA_IAP_ITEM_ARTWORK_PENDING;
  } else if (view.Artwork.ByteCount == kVelmoraIAPArtworkPending && !view.Artwork.Bytes) {
    // The marker is not a size. It is turned into a flag here, so that readers of ByteCount do not
    // take it for a length.
    Artwork.ByteCount = 0;
    Artwork.Bytes = nullptr;
    m_artwork.resize(0);
    m_flags = (m_flags & ~VELMORA_IAP_ITEM_ARTWORK) | VELMORA_IAP_ITEM_ARTWORK_PENDING;
  }

  SetFlagFrom(&m_flags, IsPartOfCompilation, VELMORA_IAP_ITEM_COMPILATION);
  SetFlagFrom(&m_flags, IsLikeSupported, VELMORA_IAP_ITEM_LIKE_SUPPORTED);
  SetFlagFrom(&m_flags, IsBanSupported, VELMORA_IAP_ITEM_BAN_SUPPORTED);
  SetFlagFrom(&m_flags, IsLiked, VELMORA_IAP_ITEM_LIKED);
  SetFlagFrom(&m_flags, IsBanned, VELMORA_IAP_ITEM_BANNED);
  SetFlagFrom(&m_flags, IsResidentOnDevice, VELMORA_IAP_ITEM_RESIDENT);
  // A chapter count that is present but 0 means no chapters, the same as an absent one.
  if (ChapterCount.Present && ChapterCount.Value != 0) {
    m_flags |= VELMORA_IAP_ITEM_CHAPTERS;
  } else {
    m_flags &= ~VELMORA_IAP_ITEM_CHAPTERS;
  }
  return err;
}

// Makes a deep copy. There is no result to return, so a failure shows in the item itself: a text
// that could not be copied reads as null, and artwork that could not be copied is missing along
// with its flag.
void VelmoraIAPMediaItem::Assign(const VelmoraIAPMediaItem& other) {
  // Without this check, emptying m_artwork below would destroy the bytes about to be copied.
  if (&other == this) return;
  *static_cast<VelmoraIAPMediaItemView*>(this) = other;
  struct TextField {
    DaxString* storage;
    const DaxString* source;
    const char** field;
  };
  const TextField texts[] = {
      {&m_title, &other.m_title, &Title.Value},          {&m_album_title, &other.m_album_title, &AlbumTitle.Value},
      {&m_artist, &other.m_artist, &Artist.Value},       {&m_album_artist, &other.m_album_artist, &AlbumArtist.Value},
      {&m_genre, &other.m_genre, &Genre.Value},          {&m_composer, &other.m_composer, &Composer.Value},
  };
  for (const TextField& t : texts) {
    // A copy that fails must not show this item's former text.
    if (t.storage->assign(*t.source) != DAX_OK) DaxIAPEmptyText(*t.storage);
    *t.field = t.storage->empty() ? nullptr : t.storage->c_str();
  }
  m_flags = other.m_flags;
  m_received_attributes = other.m_received_attributes;

  // A count without bytes is treated as no artwork. A pending state still carries over, through
  // the flags copied above.
  uint64_t count = other.Artwork.Bytes ? other.Artwork.ByteCount : 0;
  m_artwork.resize(0);
  // The view copy left the other item's artwork pointer here. It is cleared before the early
  // returns below, so that none of them leaves this item pointing into memory it does not own.
  Artwork.ByteCount = 0;
  Artwork.Bytes = nullptr;
  if (count == 0) return;
  if (count > kDaxArrayMaxBytes ||
      m_artwork.append(reinterpret_cast<const char*>(other.Artwork.Bytes), static_cast<uint32_t>(count)) != DAX_OK) {
    // No room for the bytes: an item without artwork, not the old bytes
    // under the new flags.
    m_flags &= ~VELMORA_IAP_ITEM_ARTWORK;
    return;
  }
  Artwork.ByteCount = count;
  Artwork.Bytes = reinterpret_cast<const uint8_t*>(m_artwork.data());
}

// Takes over the source's content without copying text or artwork bytes. The copied view pointers
// stay right because the swaps hand over the buffers they point into; the source is left with this
// item's former buffers.
void VelmoraIAPMediaItem::Move(VelmoraIAPMediaItem& source) {
  if (&source == this) return;
  *static_cast<VelmoraIAPMediaItemView*>(this) = source;
  m_title.swap(source.m_title);
  m_album_title.swap(source.m_album_title);
  m_artist.swap(source.m_artist);
  m_album_artist.swap(source.m_album_artist);
  m_genre.swap(source.m_genre);
  m_composer.swap(source.m_composer);
  m_artwork.swap(source.m_artwork);
  m_flags = source.m_flags;
  m_received_attributes = source.m_received_attributes;
  source.m_flags = 0;
  source.m_received_attributes = 0;
  // The source's text pointers now lead into buffers this item owns, so they are dropped to keep
  // the source from reading them later.
  VelmoraIAPOptionalString* source_texts[] = {&source.Title,       &source.AlbumTitle, &source.Artist,
                                              &source.AlbumArtist, &source.Genre,      &source.Composer};
  for (VelmoraIAPOptionalString* text : source_texts) {
    text->Present = 0;
    text->Value = nullptr;
  }
}

// Compares content, not where it is stored. Compilation, resident and chapter state count only
// through m_flags, so chapter counts of 3 and 5 compare equal but 0 and 3 do not. The received
// attributes are not compared.
bool VelmoraIAPMediaItem::Equals(const VelmoraIAPMediaItem& other) const {
  if (!SameOptional(PersistentIdentifier, other.PersistentIdentifier) ||
      !SameOptional(PlaybackDurationInMilliseconds, other.PlaybackDurationInMilliseconds) ||
      !SameOptional(AlbumTrackNumber, other.AlbumTrackNumber) ||
      !SameOptional(AlbumTrackCount, other.AlbumTrackCount) ||
      !SameOptional(AlbumDiscNumber, other.AlbumDiscNumber) ||
      !SameOptional(AlbumDiscCount, other.AlbumDiscCount) || !SameOptional(IsLikeSupported, other.IsLikeSupported) ||
      !SameOptional(IsBanSupported, other.IsBanSupported) || !SameOptional(IsLiked, other.IsLiked) ||
      !SameOptional(IsBanned, other.IsBanned)) {
    return false;
  }
  if (Title.Present != other.Title.Present || AlbumTitle.Present != other.AlbumTitle.Present ||
      Artist.Present != other.Artist.Present || AlbumArtist.Present != other.AlbumArtist.Present ||
      Genre.Present != other.Genre.Present || Composer.Present != other.Composer.Present) {
    return false;
  }
  // cmp gives 0 for equal strings, so a non-zero result means a difference.
  if (m_title.cmp(other.m_title) || m_album_title.cmp(other.m_album_title) || m_artist.cmp(other.m_artist) ||
      m_album_artist.cmp(other.m_album_artist) || m_genre.cmp(other.m_genre) || m_composer.cmp(other.m_composer)) {
    return false;
  }
  if (Artwork.ByteCount != other.Artwork.ByteCount) return false;
  // The same pointer with the same count needs no byte comparison. With different pointers, a null
  // on either side means that the bytes differ, and memcmp must not see it.
  if (Artwork.ByteCount != 0 && Artwork.Bytes != other.Artwork.Bytes) {
    if (!Artwork.Bytes || !other.Artwork.Bytes) return false;
    if (memcmp(Artwork.Bytes, other.Artwork.Bytes, static_cast<size_t>(Artwork.ByteCount)) != 0) return false;
  }
  return m_flags == other.m_flags;
}

// ---------------------------------------------------------------------------
// VelmoraIAPMediaPlaylist

VelmoraIAPMediaPlaylist::VelmoraIAPMediaPlaylist() : m_identifiers(1), m_items(1), m_item_views(1) {
  memset(static_cast<VelmoraIAPMediaPlaylistView*>(this), 0, sizeof(VelmoraIAPMediaPlaylistView));
}

void VelmoraIAPMediaPlaylist::Reset() {
  memset(static_cast<VelmoraIAPMediaPlaylistView*>(this), 0, sizeof(VelmoraIAPMediaPlaylistView));
  DaxIAPEmptyText(m_name);
  m_identifiers.resize(0);
  m_items.resize(0);
  m_item_views.resize(0);
}

// Copies the name, then the identifiers, then the items, and returns the first error. Lists the
// view does not bring leave the old storage as it is, so callers that reuse a playlist call Reset
// first.
VelmoraError VelmoraIAPMediaPlaylist::Store(const VelmoraIAPMediaPlaylistView& view) {
  *static_cast<VelmoraIAPMediaPlaylistView*>(this) = view;
  VelmoraError err = DaxIAPStoreOptionalText(Name.Present, m_name, view.Name.Value, &Name.Value);
  if (view.ItemIdentifiers.Count > 0) {
    m_identifiers.resize(0);
    if (view.ItemIdentifiers.Count > kDaxArrayMaxBytes ||
        m_identifiers.append(view.ItemIdentifiers.Items, static_cast<uint32_t>(view.ItemIdentifiers.Count)) !=
            DAX_OK) {
      VelmoraIAPDropList(&ItemIdentifiers);
      // A null Items with a count is the content-pending state and holds no borrowed pointer, so
      // it may stay. A real list still points at the caller's memory and has to go.
      if (MediaItems.Items) VelmoraIAPDropList(&MediaItems);  // not copied yet
      return DAXERR_OUT_OF_MEMORY;
    }
    ItemIdentifiers.Items = m_identifiers.data();
  }
  if (view.MediaItems.Count == 0 || !view.MediaItems.Items) return err;  // content pending stays so
  VelmoraError e = StoreItems(view.MediaItems.Items, view.MediaItems.Count);
  return err ? err : e;
}

namespace {

VelmoraError StoreItem(VelmoraIAPMediaItem& item, const VelmoraIAPMediaItemView& view) {
  // Store alone would keep the artwork bits and buffer of an earlier item when the new view has no
  // artwork.
  item.Clear();
  return item.Store(view, 0);
}

}  // namespace

// Keeps two parallel arrays: m_items owns the texts and artwork, m_item_views holds the plain
// views. MediaItems.Items needs the second, since a reader steps through it by the size of a view,
// which is smaller than that of an owning item. On failure the list reads as empty, not as
// pending.
VelmoraError VelmoraIAPMediaPlaylist::StoreItems(const VelmoraIAPMediaItemView* items, uint64_t count) {
  VelmoraError err = DaxIAPStoreOwnedList(count, items, m_items, m_item_views, StoreItem);
  if (err) {
    VelmoraIAPDropList(&MediaItems);
    return err;
  }
  MediaItems.Count = count;
  MediaItems.Items = count ? m_item_views.data() : nullptr;
  return DAX_OK;
}

// Replaces the playlist's content with identifiers read from count groups of 8 bytes, so bytes
// must hold count * 8 of them. Without memory it fails before anything has changed.
VelmoraError VelmoraIAPMediaPlaylist::StoreIdentifiers(const uint8_t* bytes, uint32_t count) {
  if (m_identifiers.reserve(count) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  m_identifiers.resize(count);  // room was made above
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t id = 0;
    // Most significant byte first: 00 00 00 00 00 00 01 02 gives 0x0102, which is 258.
    for (uint32_t b = 0; b < 8; ++b) id = (id << 8) | bytes[i * 8 + b];
    m_identifiers[i] = id;
  }
  ItemIdentifiers.Count = count;
  ItemIdentifiers.Items = count ? m_identifiers.data() : nullptr;
  // Content is given either by identifiers or by items. Dropping the item list also ends a
  // content-pending state.
  m_items.resize(0);
  m_item_views.resize(0);
  VelmoraIAPDropList(&MediaItems);
  return DAX_OK;
}

// Exchanges views and storage together, so that pointers and the buffers behind them stay paired,
// then resets the source, which by then holds this playlist's old content. Nothing is copied to
// new memory, which TakeNextPart relies on when it moves playlists.
void VelmoraIAPMediaPlaylist::Take(VelmoraIAPMediaPlaylist& source) {
  if (&source == this) return;
  VelmoraIAPMediaPlaylistView view = source;
  *static_cast<VelmoraIAPMediaPlaylistView*>(&source) = *this;
  *static_cast<VelmoraIAPMediaPlaylistView*>(this) = view;
  m_name.swap(source.m_name);
  m_identifiers.swap(source.m_identifiers);
  m_items.swap(source.m_items);
  m_item_views.swap(source.m_item_views);
  source.Reset();
}

// ---------------------------------------------------------------------------
// VelmoraIAPMediaLibraryInformation

VelmoraIAPMediaLibraryInformation::VelmoraIAPMediaLibraryInformation() { Clear(); }

void VelmoraIAPMediaLibraryInformation::Clear() {
  memset(static_cast<VelmoraIAPMediaLibraryInformationView*>(this), 0,
         sizeof(VelmoraIAPMediaLibraryInformationView));
  DaxIAPEmptyText(m_unique_identifier);
  DaxIAPEmptyText(m_name);
}

VelmoraError VelmoraIAPMediaLibraryInformation::Store(const VelmoraIAPMediaLibraryInformationView& view) {
  *static_cast<VelmoraIAPMediaLibraryInformationView*>(this) = view;
  VelmoraError err = DaxIAPStoreOptionalText(UniqueIdentifier.Present, m_unique_identifier,
                                             view.UniqueIdentifier.Value, &UniqueIdentifier.Value);
  // The second text is stored even when the first failed, so that Name does not keep the caller's
  // pointer.
  VelmoraError e = DaxIAPStoreOptionalText(Name.Present, m_name, view.Name.Value, &Name.Value);
  return err ? err : e;
}

// ---------------------------------------------------------------------------
// MediaLibraryUpdateInfo

MediaLibraryUpdateInfo::MediaLibraryUpdateInfo()
    : m_items(1),
      m_item_views(1),
      m_playlists(1),
      m_playlist_views(1),
      m_deleted_items(1),
      m_deleted_playlists(1),
      m_pending(1) {
  Clear();
}

void MediaLibraryUpdateInfo::Clear() {
  memset(static_cast<MediaLibraryUpdateView*>(this), 0, sizeof(MediaLibraryUpdateView));
  DaxIAPEmptyText(m_unique_identifier);
  DaxIAPEmptyText(m_revision);
  m_items.resize(0);
  m_item_views.resize(0);
  m_playlists.resize(0);
  m_playlist_views.resize(0);
  m_deleted_items.resize(0);
  m_deleted_playlists.resize(0);
  m_pending.resize(0);
}

// The shared first half of Store and StoreParsed. A text error goes to *text_err and does not stop
// the work; a list error is the result and drops the lists not yet copied. On return the two
// deleted lists still hold what the view gave, so the caller has to replace or drop them.
VelmoraError MediaLibraryUpdateInfo::StoreTextsAndLists(const MediaLibraryUpdateView& view,
                                                        VelmoraError* text_err) {
  *static_cast<MediaLibraryUpdateView*>(this) = view;
  VelmoraError err = DaxIAPStoreOptionalText(MediaLibraryUniqueIdentifier.Present, m_unique_identifier,
                                             view.MediaLibraryUniqueIdentifier.Value,
                                             &MediaLibraryUniqueIdentifier.Value);
  VelmoraError e = DaxIAPStoreOptionalText(MediaLibraryRevision.Present, m_revision, view.MediaLibraryRevision.Value,
                                           &MediaLibraryRevision.Value);
  *text_err = err ? err : e;

  if (view.MediaItems.Count > 0) {
    e = DaxIAPStoreOwnedList(view.MediaItems.Count, view.MediaItems.Items, m_items, m_item_views, StoreItem);
    if (e) {
      // The lists not yet copied read as empty rather than as the decoder's.
      VelmoraIAPDropList(&MediaItems);
      // The playlists have not been copied at this point and would still point at the view's
      // memory.
      VelmoraIAPDropList(&MediaPlaylists);
      return e;
    }
    MediaItems.Items = m_item_views.data();
  }

  if (view.MediaPlaylists.Count > 0) {
    e = DaxIAPStoreOwnedList(view.MediaPlaylists.Count, view.MediaPlaylists.Items, m_playlists, m_playlist_views,
                             [](VelmoraIAPMediaPlaylist& playlist, const VelmoraIAPMediaPlaylistView& source) {
                               // Store replaces just the lists the view brings, so old identifiers
                               // and items are cleared first.
                               playlist.Reset();
                               return playlist.Store(source);
                             });
    if (e) {
      VelmoraIAPDropList(&MediaPlaylists);
      return e;
    }
    MediaPlaylists.Items = m_playlist_views.data();
  }
  return DAX_OK;
}

// Copies everything out of a view that stays the caller's. A list error takes precedence over a
// text error in the result, since after a text error the lists are still usable.
VelmoraError MediaLibraryUpdateInfo::Store(const MediaLibraryUpdateView& view) {
  VelmoraError text_err = DAX_OK;
  VelmoraError err = StoreTextsAndLists(view, &text_err);
  struct DeletedList {
    DaxArray<uint64_t>* storage;
    VelmoraIAPList<uint64_t>* field;
  };
  const DeletedList lists[] = {{&m_deleted_items, &MediaItemDeletePersistentIdentifiers},
                               {&m_deleted_playlists, &MediaPlaylistDeletePersistentIdentifier}};
  for (const DeletedList& list : lists) {
    if (list.field->Count == 0) continue;
    list.storage->resize(0);
    // After one list has failed, the later ones are dropped without another attempt; err is tested
    // first for that reason.
    if (err || list.field->Count > kDaxArrayMaxBytes ||
        list.storage->append(list.field->Items, static_cast<uint32_t>(list.field->Count)) != DAX_OK) {
      err = DAXERR_OUT_OF_MEMORY;
      VelmoraIAPDropList(list.field);  // not copied: never the source's
      continue;
    }
    list.field->Items = list.storage->data();
  }
  return err ? err : text_err;
}

// Like Store, but takes over the decoder's arrays by swapping instead of copying.
// pending_transfers runs parallel to the playlists: entry i is the transfer that playlist i waits
// for, or 0. When the lists cannot be kept, the three arrays are left with the caller untouched.
VelmoraError MediaLibraryUpdateInfo::StoreParsed(const MediaLibraryUpdateView& view,
                                                 DaxArray<uint64_t>& deleted_items,
                                                 DaxArray<uint64_t>& deleted_playlists,
                                                 DaxArray<uint8_t>& pending_transfers) {
  VelmoraError text_err = DAX_OK;
  VelmoraError err = StoreTextsAndLists(view, &text_err);
  if (err) {
    // The playlists were not kept, so neither are their pending transfers;
    // the deleted lists the decoder's arrays would have given read as empty.
    VelmoraIAPDropList(&MediaItemDeletePersistentIdentifiers);
    VelmoraIAPDropList(&MediaPlaylistDeletePersistentIdentifier);
    return err;
  }
  MediaItemDeletePersistentIdentifiers.Count = deleted_items.length();
  if (deleted_items.length()) {
    m_deleted_items.swap(deleted_items);
    MediaItemDeletePersistentIdentifiers.Items = m_deleted_items.data();
  }
  MediaPlaylistDeletePersistentIdentifier.Count = deleted_playlists.length();
  if (deleted_playlists.length()) {
    m_deleted_playlists.swap(deleted_playlists);
    MediaPlaylistDeletePersistentIdentifier.Items = m_deleted_playlists.data();
  }
  m_pending.swap(pending_transfers);
  return text_err;
}

// Gives the identifiers of a finished transfer to the first playlist waiting for it. The result is
// 1 when no playlist waits for this transfer, so the caller can tell that from a failure.
VelmoraError MediaLibraryUpdateInfo::StorePlaylistTransfer(int32_t transfer_id, IDaxBlob* blob) {
  if (!blob) return DAXERR_INVALID_ARG;
  // The pending entries are single bytes, so the id is compared by its low 8 bits: 261 (0x105)
  // matches entry 5.
  uint8_t wanted = static_cast<uint8_t>(transfer_id);
  uint32_t n = m_pending.length() < m_playlists.length() ? m_pending.length() : m_playlists.length();
  uint32_t i = 0;
  // Entry 0 means "waits for nothing": a playlist that waits for no
  // transfer never takes one.
  while (i < n && (m_pending[i] == 0 || m_pending[i] != wanted)) ++i;
  if (i == n) return 1;
  // Only whole identifiers count: a blob of 20 bytes gives 2, and the last 4 bytes are ignored.
  VelmoraError err =
      m_playlists[i].StoreIdentifiers(static_cast<const uint8_t*>(blob->GetData()), blob->GetSize() / 8);
  // Cleared even when storing failed: the transfer is over, and an entry left set would keep
  // IsComplete false.
  m_pending[i] = 0;
  // The view array holds copies, so it has to be refreshed after each change to a playlist;
  // otherwise clients would see the old count and pointer.
  m_playlist_views[i] = m_playlists[i];
  return err;
}

// Fills the first content-pending playlist that has the content's identifier. The result is 1 when
// none is waiting for it.
VelmoraError MediaLibraryUpdateInfo::StorePlaylistContent(const VelmoraIAPMediaPlaylistView& content) {
  uint64_t wanted = content.PersistentIdentifier.Value;
  for (uint32_t i = 0; i < m_playlists.length(); ++i) {
    VelmoraIAPMediaPlaylist& playlist = m_playlists[i];
    if (!VelmoraIAPIsContentPending(playlist)) continue;
    // A playlist without an identifier compares as all ones, so that whatever its unset Value
    // holds is not taken for a match.
    uint64_t id = playlist.PersistentIdentifier.Present ? playlist.PersistentIdentifier.Value : ~uint64_t(0);
    if (id != wanted) continue;
    // A content list that is itself still pending brings no items.
    uint64_t count = content.MediaItems.Items ? content.MediaItems.Count : 0;
    VelmoraError err = playlist.StoreItems(content.MediaItems.Items, count);
    if (err) {
      // StoreItems dropped the list on failure, which would read as an empty playlist. The marker
      // is put back so that the playlist still counts as waiting and can take the content later.
      playlist.MediaItems.Count = kVelmoraIAPContentPending;
      playlist.MediaItems.Items = nullptr;
    } else {
      playlist.m_identifiers.resize(0);
      VelmoraIAPDropList(&playlist.ItemIdentifiers);
    }
    m_playlist_views[i] = playlist;
    return err;
  }
  return 1;
}

// A playlist can wait in two ways, for a transfer or for its content, and either one holds the
// update back. The walk follows m_pending, so an update without pending entries is complete at
// once.
bool MediaLibraryUpdateInfo::IsComplete() const {
  uint32_t n = m_pending.length();
  for (uint32_t i = 0; i < n; ++i) {
    if (m_pending[i] != 0) return false;
    if (i < m_playlists.length() && VelmoraIAPIsContentPending(m_playlists[i])) return false;
  }
  return true;
}

// Makes room for one more playlist in the three parallel arrays before any of them grows. The
// resize and appends that follow then cannot fail halfway and leave the arrays with different
// lengths.
VelmoraError MediaLibraryUpdateInfo::ReservePlaylist() {
  uint32_t n = m_playlists.length() + 1;
  if (m_playlists.reserve(n) || m_playlist_views.reserve(n) || m_pending.reserve(n)) return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}

// Has to run after m_playlist_views changed its length or buffer, since the public list keeps a
// raw pointer and count.
void MediaLibraryUpdateInfo::PointAtPlaylists() {
  MediaPlaylists.Count = m_playlist_views.length();
  MediaPlaylists.Items = m_playlist_views.length() ? m_playlist_views.data() : nullptr;
}

// Moves what is ready from source into this update and leaves the waiting playlists behind, so a
// large update can go out in parts. An error does not undo what has moved: what found no room is
// still in source for a later call.
VelmoraError MediaLibraryUpdateInfo::TakeNextPart(const DaxSharedRef<MediaLibraryUpdateInfo>& source_ref,
                                                  bool include_pending_playlists) {
  MediaLibraryUpdateInfo* source = source_ref.get();
  if (!source || source == this) return DAXERR_INVALID_ARG;
  VelmoraError err = DAX_OK;

  // Copied, not moved, because the parts that follow need the library identifier too.
  if (source->MediaLibraryUniqueIdentifier.Present) {
    MediaLibraryUniqueIdentifier.Present = 1;
    err = DaxIAPStoreText(m_unique_identifier, source->MediaLibraryUniqueIdentifier.Value,
                          &MediaLibraryUniqueIdentifier.Value);
  }
  MediaLibraryRevision.Present = 0;  // the revision goes out with the last part only
  MediaLibraryRevision.Value = nullptr;

  // 100 would tell the client that the update is finished, so this part says 99 and source keeps
  // the 100. Any other value, such as 40, is handed over and removed from source, so it is not
  // reported twice.
  if (source->MediaLibraryUpdateProgress.Present && source->MediaLibraryUpdateProgress.Value == 100) {
    MediaLibraryUpdateProgress.Present = 1;
    MediaLibraryUpdateProgress.Value = 99;
  } else {
    MediaLibraryUpdateProgress = source->MediaLibraryUpdateProgress;
    source->MediaLibraryUpdateProgress.Present = 0;
  }

  if (source->m_items.length() > 0) {
    // The views point into the texts and artwork owned by m_items, so both arrays change hands
    // together.
    m_items.swap(source->m_items);
    m_item_views.swap(source->m_item_views);
    MediaItems.Count = m_item_views.length();
    MediaItems.Items = m_item_views.data();
    source->m_items.resize(0);
    source->m_item_views.resize(0);
    VelmoraIAPDropList(&source->MediaItems);
  }

  // Playlists: one pass. A complete playlist moves here with its storage
  // (no copy, so nothing can fail once room is made); a waiting one stays
  // and is moved down over the gaps. Room for every playlist this part
  // takes is made at once; when that fails, one at a time, and a playlist
  // that finds no room stays in source with all the ones after it.
  uint32_t count = source->m_playlists.length();
  uint32_t wanted = 0;
  for (uint32_t r = 0; r < count; ++r) {
    bool waits = source->PendingAt(r) != 0 || VelmoraIAPIsContentPending(source->m_playlists[r]);
    if (!waits || include_pending_playlists) ++wanted;
  }
  uint32_t total = m_playlists.length() + wanted;
  if (wanted) {
    m_playlists.reserve(total);
    m_playlist_views.reserve(total);
    m_pending.reserve(total);
  }
  bool room = true;
  uint32_t w = 0;
  uint32_t source_pending = source->m_pending.length();
  // r reads and w marks the next slot to keep. With A ready, B waiting and C ready, A moves out, B
  // goes from slot 1 to slot 0, C moves out, and source ends with length 1. With
  // include_pending_playlists this part also gets an entry for B, with its name but no content,
  // while B itself stays in source.
  for (uint32_t r = 0; r < count; ++r) {
    VelmoraIAPMediaPlaylist& playlist = source->m_playlists[r];
    uint8_t pending = source->PendingAt(r);
    bool waits = pending != 0 || VelmoraIAPIsContentPending(playlist);
    if (room && (!waits || include_pending_playlists)) {
      // Once room is false it stays false, so later playlists do not overtake the one that found
      // no room.
      room = ReservePlaylist() == DAX_OK;
      if (!room) err = DAXERR_OUT_OF_MEMORY;
    }
    bool moves = room && !waits;
    if (room && (!waits || include_pending_playlists)) {
      uint32_t at = m_playlists.length();
      m_playlists.resize(at + 1);  // room was made above
      VelmoraIAPMediaPlaylist& added = m_playlists[at];
      if (moves) {
        added.Take(playlist);
      } else {
        *static_cast<VelmoraIAPMediaPlaylistView*>(&added) = playlist;
        // The copied view points into the source playlist's storage. The lists are dropped and the
        // name is copied, so that this entry does not depend on source.
        VelmoraIAPDropList(&added.ItemIdentifiers);
        VelmoraIAPDropList(&added.MediaItems);
        VelmoraError e = DaxIAPStoreOptionalText(added.Name.Present, added.m_name, playlist.Name.Value,
                                                 &added.Name.Value);
        if (!err) err = e;
      }
      // Appended after the entry is filled, because the view copies the pointers as they are now.
      m_playlist_views.append(added);
      // A waiting playlist's entry gets 0 as well: the wait stays with source, and this part is
      // not held back by it.
      uint8_t none = 0;
      m_pending.append(none);
    }
    if (moves) continue;
    // Slot w lies below r and its playlist has already moved away, so it can be overwritten. The
    // view and the pending entry move with the playlist to keep the three arrays in step.
    if (w != r) {
      source->m_playlists[w].Take(playlist);
      source->m_playlist_views[w] = source->m_playlists[w];
      if (r < source_pending) source->m_pending[w] = pending;
    }
    ++w;
  }
  source->m_playlists.resize(w);
  source->m_playlist_views.resize(w);
  if (source_pending > w) source->m_pending.resize(w);
  PointAtPlaylists();
  source->PointAtPlaylists();

  // The deleted lists go out with this part and are emptied in source, so that the next part does
  // not report the same deletions again.
  if (source->m_deleted_items.length()) {
    m_deleted_items.swap(source->m_deleted_items);
    source->m_deleted_items.resize(0);
    MediaItemDeletePersistentIdentifiers.Count = m_deleted_items.length();
    MediaItemDeletePersistentIdentifiers.Items = m_deleted_items.data();
    VelmoraIAPDropList(&source->MediaItemDeletePersistentIdentifiers);
  }
  if (source->m_deleted_playlists.length()) {
    m_deleted_playlists.swap(source->m_deleted_playlists);
    source->m_deleted_playlists.resize(0);
    MediaPlaylistDeletePersistentIdentifier.Count = m_deleted_playlists.length();
    MediaPlaylistDeletePersistentIdentifier.Items = m_deleted_playlists.data();
    VelmoraIAPDropList(&source->MediaPlaylistDeletePersistentIdentifier);
  }

  // The reset mark is handed over once. Left in source, it would make the next part reset the
  // library again.
  MediaLibraryReset = source->MediaLibraryReset;
  source->MediaLibraryReset = 0;
  MediaLibraryIsHidingRemoteItems = source->MediaLibraryIsHidingRemoteItems;
  source->MediaLibraryIsHidingRemoteItems.Present = 0;
  PlayAllSongsCapable = source->PlayAllSongsCapable;
  source->PlayAllSongsCapable.Present = 0;
  return err;
}

// ---------------------------------------------------------------------------
// DaxIAP2MediaItemList

void DaxIAP2MediaItemList::SetGranularity(uint64_t n) {
  // The step is kept within 1 and the largest 32-bit value, since the array takes a 32-bit
  // granularity.
  if (n == 0) n = 1;
  m_items.set_granularity(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n));
}

// Appends a deep copy of the item, so the client may release its own afterwards. On failure the
// list is as long as before.
VelmoraError DaxIAP2MediaItemList::Add(const VelmoraIAPMediaItemView* item) {
  if (!item) return DAXERR_INVALID_ARG;
  uint32_t at = m_items.length();
  // at + 1 would wrap to 0 here, and the resize would empty the list instead of growing it.
  if (at == 0xFFFFFFFFu) return DAXERR_OUT_OF_MEMORY;
  // A client fills the list one item at a time, so growing by the fixed step
  // would copy the whole list again every step (a folder of 100,000 tracks
  // spent most of its listing there). A full list doubles instead; where
  // the doubled size passes the arrays' size limit or finds no memory, the
  // step alone is tried, so the list holds whatever it always could.
  uint32_t doubled = 0, step = 0;
  // The bound keeps at * 2 within 32 bits: 0x7FFFFFFF doubles to 0xFFFFFFFE. A full list of 8 asks
  // for room for 16; if that fails, room for 9 is worked out, and the call gives up here only when
  // that is impossible or no smaller. Otherwise the resize below tries the smaller size.
  if (at > 0 && at == m_items.capacity() && at <= 0x7FFFFFFFu &&
      DaxArrayCapacityFor(at * 2, m_items.granularity(), &doubled, sizeof(VelmoraIAPMediaItem)) &&
      m_items.reserve(doubled) != DAX_OK &&
      (!DaxArrayCapacityFor(at + 1, m_items.granularity(), &step, sizeof(VelmoraIAPMediaItem)) || step >= doubled)) {
    return DAXERR_OUT_OF_MEMORY;  // the step would ask for as much again
  }
  if (m_items.resize(at + 1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // No Clear is needed before Store, because the resize has just added this element. The 0 records
  // that no received attributes are known.
  VelmoraError err = m_items[at].Store(*item, 0);
  if (err) m_items.resize(at);  // no half-copied item
  return err;
}

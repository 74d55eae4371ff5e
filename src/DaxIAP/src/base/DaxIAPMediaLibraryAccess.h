#ifndef DAX_IAP_MEDIA_LIBRARY_ACCESS_H
#define DAX_IAP_MEDIA_LIBRARY_ACCESS_H

#include <stddef.h>

#include "DaxArray.h"
#include "DaxCharArray.h"
#include "DaxIAPCallbackInterface.h"
#include "DaxIAPRecordTypes.h"
#include "DaxString.h"
#include "IDaxBlob.h"

/// Artwork byte count of the pending state (with a null pointer): the item
/// announced a file transfer that has not completed yet.
constexpr uint64_t kVelmoraIAPArtworkPending = 0xFFFFFFFFu;
/// MediaItems count of the content-pending state (with a null pointer): the
/// playlist's items follow in a playlist-content transfer.
constexpr uint64_t kVelmoraIAPContentPending = 0x7FFFFFFFu;

/// Bits of a media item's flag word.
enum VelmoraIAPMediaItemFlag : uint32_t {
  VELMORA_IAP_ITEM_ARTWORK = 0x20,
  VELMORA_IAP_ITEM_CHAPTERS = 0x40,
  VELMORA_IAP_ITEM_COMPILATION = 0x2000,
  VELMORA_IAP_ITEM_LIKE_SUPPORTED = 0x4000,
  VELMORA_IAP_ITEM_BAN_SUPPORTED = 0x8000,
  VELMORA_IAP_ITEM_LIKED = 0x10000,
  VELMORA_IAP_ITEM_BANNED = 0x20000,
  VELMORA_IAP_ITEM_RESIDENT = 0x40000,
  VELMORA_IAP_ITEM_ARTWORK_PENDING = 0x80000,
};

/// Artwork of an item view: byte count and bytes; {0xFFFFFFFF, null} is
/// artwork pending, a byte count of 0 says nothing about artwork.
struct VelmoraIAPArtwork {
  uint64_t ByteCount;
  const uint8_t* Bytes;
};

/// A media item as the device side decodes it or a client reads it; owns
/// nothing. The comments give the media-item attribute number of a field,
/// which also names its bit in the received-attribute mask.
struct VelmoraIAPMediaItemView {
  VelmoraIAPOptionalU64 PersistentIdentifier;            ///< 0
  VelmoraIAPOptionalString Title;                        ///< 1
  VelmoraIAPOptionalU8 MediaType;                        ///< 2
  VelmoraIAPOptionalU8 Rating;                           ///< 3
  VelmoraIAPOptionalU32 PlaybackDurationInMilliseconds;  ///< 4
  VelmoraIAPOptionalU64 AlbumPersistentIdentifier;       ///< 5
  VelmoraIAPOptionalString AlbumTitle;                   ///< 6
  VelmoraIAPOptionalU16 AlbumTrackNumber;                ///< 7
  VelmoraIAPOptionalU16 AlbumTrackCount;                 ///< 8
  VelmoraIAPOptionalU16 AlbumDiscNumber;                 ///< 9
  VelmoraIAPOptionalU16 AlbumDiscCount;                  ///< 10
  VelmoraIAPOptionalU64 ArtistPersistentIdentifier;      ///< 11
  VelmoraIAPOptionalString Artist;                       ///< 12
  VelmoraIAPOptionalU64 AlbumArtistPersistentIdentifier; ///< 13
  VelmoraIAPOptionalString AlbumArtist;                  ///< 14
  VelmoraIAPOptionalU64 GenrePersistentIdentifier;       ///< 15
  VelmoraIAPOptionalString Genre;                        ///< 16
  VelmoraIAPOptionalU64 ComposerPersistentIdentifier;    ///< 17
  VelmoraIAPOptionalString Composer;                     ///< 18
  VelmoraIAPOptionalU8 IsPartOfCompilation;              ///< 19
  VelmoraIAPOptionalU8 IsLikeSupported;                  ///< 21
  VelmoraIAPOptionalU8 IsBanSupported;                   ///< 22
  VelmoraIAPOptionalU8 IsLiked;                          ///< 23
  VelmoraIAPOptionalU8 IsBanned;                         ///< 24
  VelmoraIAPOptionalU8 IsResidentOnDevice;               ///< 25
  VelmoraIAPArtwork Artwork;                             ///< 26
  VelmoraIAPOptionalU16 ChapterCount;                    ///< 27
};
static_assert(offsetof(VelmoraIAPMediaItemView, PersistentIdentifier.Value) == 8 &&
                  offsetof(VelmoraIAPMediaItemView, Title.Value) == 24 &&
                  offsetof(VelmoraIAPMediaItemView, MediaType.Value) == 33 &&
                  offsetof(VelmoraIAPMediaItemView, Rating.Value) == 35 &&
                  offsetof(VelmoraIAPMediaItemView, PlaybackDurationInMilliseconds.Value) == 40 &&
                  offsetof(VelmoraIAPMediaItemView, AlbumPersistentIdentifier.Value) == 56 &&
                  offsetof(VelmoraIAPMediaItemView, AlbumTitle.Value) == 72 &&
                  offsetof(VelmoraIAPMediaItemView, AlbumTrackNumber.Value) == 82 &&
                  offsetof(VelmoraIAPMediaItemView, AlbumDiscCount.Value) == 94 &&
                  offsetof(VelmoraIAPMediaItemView, ArtistPersistentIdentifier.Value) == 104 &&
                  offsetof(VelmoraIAPMediaItemView, Composer.Value) == 216 &&
                  offsetof(VelmoraIAPMediaItemView, IsPartOfCompilation.Value) == 225 &&
                  offsetof(VelmoraIAPMediaItemView, IsResidentOnDevice.Value) == 235 &&
                  offsetof(VelmoraIAPMediaItemView, Artwork.ByteCount) == 240 &&
                  offsetof(VelmoraIAPMediaItemView, Artwork.Bytes) == 248 &&
                  offsetof(VelmoraIAPMediaItemView, ChapterCount.Value) == 258 && sizeof(VelmoraIAPMediaItemView) == 264,
              "field order and widths of a media item");

/// An owned media item: the view, then the storage its texts and artwork
/// point into, the flag word and the received-attribute mask. Not locked:
/// one thread fills it before it is shared.
class VelmoraIAPMediaItem : public VelmoraIAPMediaItemView {
 public:
  /// Empty storage, then Clear.
  VelmoraIAPMediaItem();
  VelmoraIAPMediaItem(const VelmoraIAPMediaItem&) = delete;
  VelmoraIAPMediaItem& operator=(const VelmoraIAPMediaItem&) = delete;

  /// Zeroes the view, empties the texts and the artwork (memory kept), flag
  /// word and mask 0.
  void Clear();
  /// Deep copy of view with its received-attribute mask; sets the flag bits
  /// of the artwork, the booleans and the chapters: 0, or 12 (artwork that
  /// cannot be held leaves no artwork; a text that cannot be copied reads
  /// as the empty text).
  VelmoraError Store(const VelmoraIAPMediaItemView& view, uint64_t received_attributes);
  /// Copy assignment. Empty texts read as null. When the artwork cannot be
  /// held the item is left without artwork (bit 0x20 clear), never with the
  /// old bytes under the new flags.
  void Assign(const VelmoraIAPMediaItem& other);
  /// Takes source's texts and artwork without copying; source keeps only
  /// storage to be cleared or destroyed (flags, mask and texts 0).
  void Move(VelmoraIAPMediaItem& source);
  /// Equal identifiers, durations, track and disc numbers, like/ban values,
  /// texts, artwork bytes and flag word (Rating and the rest take no part).
  bool Equals(const VelmoraIAPMediaItem& other) const;

  /// The flag word (the track's iAP flags value).
  uint32_t Flags() const { return m_flags; }
  /// Bit n set: the now-playing update carried attribute n (0 for
  /// media-library items).
  uint64_t ReceivedAttributes() const { return m_received_attributes; }
  /// The artwork buffer (its memory is kept across Clear).
  const DaxCharArray& ArtworkBuffer() const { return m_artwork; }

 private:
  DaxString m_title;
  DaxString m_album_title;
  DaxString m_artist;
  DaxString m_album_artist;
  DaxString m_genre;
  DaxString m_composer;
  DaxCharArray m_artwork;
  uint32_t m_flags;
  uint64_t m_received_attributes;
};

/// A playlist as the device side decodes it; owns nothing. It carries
/// either its identifier list or its media items.
struct VelmoraIAPMediaPlaylistView {
  VelmoraIAPOptionalU64 PersistentIdentifier;
  VelmoraIAPOptionalString Name;
  VelmoraIAPOptionalU64 ParentPersistentIdentifier;
  VelmoraIAPOptionalU8 Flag1;  ///< device playlist parameter 3
  VelmoraIAPOptionalU8 Flag2;  ///< parameter 4
  VelmoraIAPList<uint64_t> ItemIdentifiers;
  /// {0x7FFFFFFF, null}: content pending.
  VelmoraIAPList<VelmoraIAPMediaItemView> MediaItems;
  VelmoraIAPOptionalU8 Flag3;  ///< parameter 6
};
static_assert(offsetof(VelmoraIAPMediaPlaylistView, Name.Value) == 24 &&
                  offsetof(VelmoraIAPMediaPlaylistView, ParentPersistentIdentifier.Value) == 40 &&
                  offsetof(VelmoraIAPMediaPlaylistView, Flag1.Value) == 49 &&
                  offsetof(VelmoraIAPMediaPlaylistView, Flag2.Value) == 51 &&
                  offsetof(VelmoraIAPMediaPlaylistView, ItemIdentifiers) == 56 &&
                  offsetof(VelmoraIAPMediaPlaylistView, MediaItems) == 72 &&
                  offsetof(VelmoraIAPMediaPlaylistView, Flag3.Value) == 89,
              "field order and widths of a playlist");

/// True when a playlist's items are still to come in a content transfer.
inline bool VelmoraIAPIsContentPending(const VelmoraIAPMediaPlaylistView& playlist) {
  return playlist.MediaItems.Count == kVelmoraIAPContentPending && playlist.MediaItems.Items == nullptr;
}

/// An owned playlist: the view, its name, identifiers, owned items and the
/// copies of their views that MediaItems points at (granularity 1).
class VelmoraIAPMediaPlaylist : public VelmoraIAPMediaPlaylistView {
 public:
  /// A zeroed view and empty storage.
  VelmoraIAPMediaPlaylist();
  VelmoraIAPMediaPlaylist(const VelmoraIAPMediaPlaylist&) = delete;
  VelmoraIAPMediaPlaylist& operator=(const VelmoraIAPMediaPlaylist&) = delete;

  /// Zeroes the view, empties the name and the identifiers, destroys the
  /// items (memory kept).
  void Reset();
  /// Deep copy of view, items included (a content-pending list stays so):
  /// 0, 12 or an item's failure. After a failure the failed list and those
  /// not copied yet read as {0, null}, never as the source's.
  VelmoraError Store(const VelmoraIAPMediaPlaylistView& view);
  /// Takes source's view and storage without copying; source is left reset,
  /// holding this playlist's former storage.
  void Take(VelmoraIAPMediaPlaylist& source);

  /// The owned items (parallel to MediaItems when it is not pending).
  const DaxArray<VelmoraIAPMediaItem>& OwnedItems() const { return m_items; }

 private:
  friend class MediaLibraryUpdateInfo;
  /// Copies count identifiers of 8 big-endian bytes each: 0 or 12 (lists
  /// unchanged then).
  VelmoraError StoreIdentifiers(const uint8_t* bytes, uint32_t count);
  /// Stores count item views into the owned items and their view copies
  /// and points MediaItems at them: 0, or the failure (both arrays empty).
  VelmoraError StoreItems(const VelmoraIAPMediaItemView* items, uint64_t count);

  DaxString m_name;
  DaxArray<uint64_t> m_identifiers;
  DaxArray<VelmoraIAPMediaItem> m_items;
  DaxArray<VelmoraIAPMediaItemView> m_item_views;
};

/// A media library of the device as announced; owns nothing.
struct VelmoraIAPMediaLibraryInformationView {
  VelmoraIAPOptionalString Name;
  VelmoraIAPOptionalString UniqueIdentifier;
  VelmoraIAPOptionalU8 Type;
};
static_assert(offsetof(VelmoraIAPMediaLibraryInformationView, UniqueIdentifier.Value) == 24 &&
                  offsetof(VelmoraIAPMediaLibraryInformationView, Type.Value) == 33,
              "field order and widths of a media library information");

/// The owned media library information.
class VelmoraIAPMediaLibraryInformation : public VelmoraIAPMediaLibraryInformationView {
 public:
  /// Empty strings, then Clear.
  VelmoraIAPMediaLibraryInformation();
  /// Zeroes the view and empties both strings (memory kept).
  void Clear();
  /// Copies the view and the present texts: 0, or 12 with a text that
  /// could not be copied reading as the empty text.
  VelmoraError Store(const VelmoraIAPMediaLibraryInformationView& view);

 private:
  DaxString m_unique_identifier;
  DaxString m_name;
};

/// A media-library update as decoded; owns nothing.
struct MediaLibraryUpdateView {
  VelmoraIAPOptionalString MediaLibraryUniqueIdentifier;
  VelmoraIAPOptionalString MediaLibraryRevision;
  VelmoraIAPList<VelmoraIAPMediaItemView> MediaItems;
  VelmoraIAPList<VelmoraIAPMediaPlaylistView> MediaPlaylists;
  VelmoraIAPList<uint64_t> MediaItemDeletePersistentIdentifiers;
  VelmoraIAPList<uint64_t> MediaPlaylistDeletePersistentIdentifier;
  uint8_t MediaLibraryReset;  ///< 1 when the message carried the reset marker
  VelmoraIAPOptionalU8 MediaLibraryUpdateProgress;  ///< percent
  VelmoraIAPOptionalU8 MediaLibraryIsHidingRemoteItems;
  VelmoraIAPOptionalU8 PlayAllSongsCapable;
};
static_assert(offsetof(MediaLibraryUpdateView, MediaLibraryRevision.Value) == 24 &&
                  offsetof(MediaLibraryUpdateView, MediaItems) == 32 &&
                  offsetof(MediaLibraryUpdateView, MediaPlaylists) == 48 &&
                  offsetof(MediaLibraryUpdateView, MediaItemDeletePersistentIdentifiers) == 64 &&
                  offsetof(MediaLibraryUpdateView, MediaPlaylistDeletePersistentIdentifier) == 80 &&
                  offsetof(MediaLibraryUpdateView, MediaLibraryReset) == 96 &&
                  offsetof(MediaLibraryUpdateView, MediaLibraryUpdateProgress.Value) == 98 &&
                  offsetof(MediaLibraryUpdateView, PlayAllSongsCapable.Value) == 102,
              "field order and widths of a media-library update");

/// The owned media-library update: the view, its texts, owned items and
/// playlists with the view copies the lists point at, the deleted
/// identifiers and one pending file-transfer identifier per playlist (0:
/// waits for none). After every operation the owned and view arrays of
/// items and of playlists have the same count. Not locked.
class MediaLibraryUpdateInfo : public MediaLibraryUpdateView {
 public:
  /// Empty storage (granularity 1), then Clear.
  MediaLibraryUpdateInfo();
  MediaLibraryUpdateInfo(const MediaLibraryUpdateInfo&) = delete;
  MediaLibraryUpdateInfo& operator=(const MediaLibraryUpdateInfo&) = delete;

  /// Zeroes the view, empties the texts, destroys items and playlists; all
  /// seven arrays keep their memory.
  void Clear();
  /// Copies view and takes over the decoder's arrays (they receive the
  /// record's former buffers): 0 or 12 (partly filled then).
  VelmoraError StoreParsed(const MediaLibraryUpdateView& view, DaxArray<uint64_t>& deleted_items,
                           DaxArray<uint64_t>& deleted_playlists, DaxArray<uint8_t>& pending_transfers);
  /// Deep copy of view (the pending transfers stay): 0 or 12.
  VelmoraError Store(const MediaLibraryUpdateView& view);
  /// Hands a completed contained-items transfer (8-byte big-endian
  /// identifiers; trailing bytes ignored) to the playlist waiting for it:
  /// 0, 1 when none waits for transfer_id, 12 (the playlist's lists stay,
  /// it waits no more), 11 for a null blob.
  VelmoraError StorePlaylistTransfer(int32_t transfer_id, IDaxBlob* blob);
  /// Hands a content transfer's items to the content-pending playlist with
  /// content's identifier: 0, 1 when none matches, or the failure (the
  /// playlist then stays pending).
  VelmoraError StorePlaylistContent(const VelmoraIAPMediaPlaylistView& content);
  /// Moves everything of source that is complete into this freshly cleared
  /// record: items, complete playlists, deleted identifiers, reset and
  /// flags; progress 100 stays with source (this part gets 99), the
  /// revision too. With include_pending_playlists the waiting playlists are
  /// also listed here, with empty lists, and stay in source. 0; 12 when
  /// this part's arrays cannot grow: the playlists not moved stay in
  /// source, none is lost or listed twice; 11 for a null source.
  VelmoraError TakeNextPart(const DaxSharedRef<MediaLibraryUpdateInfo>& source, bool include_pending_playlists);
  /// True when no playlist waits for a transfer or for its content.
  bool IsComplete() const;

  /// The owned items, parallel to the MediaItems views.
  const DaxArray<VelmoraIAPMediaItem>& OwnedItems() const { return m_items; }
  /// The owned playlists, parallel to the MediaPlaylists views.
  const DaxArray<VelmoraIAPMediaPlaylist>& OwnedPlaylists() const { return m_playlists; }
  /// The pending file-transfer identifier of each playlist.
  const DaxArray<uint8_t>& PendingTransfers() const { return m_pending; }

 private:
  /// Steps shared by Store and StoreParsed: the view, its texts (a failed
  /// copy in *text_err), items and playlists; 0 or the failure of a list
  /// (that list and the ones after it then read as empty).
  VelmoraError StoreTextsAndLists(const MediaLibraryUpdateView& view, VelmoraError* text_err);
  /// Appends room for one playlist to the playlist, view and pending
  /// arrays: 0 or 12 (nothing changed then).
  VelmoraError ReservePlaylist();
  void PointAtPlaylists();
  uint8_t PendingAt(uint32_t i) const { return i < m_pending.length() ? m_pending[i] : 0; }

  DaxString m_unique_identifier;
  DaxString m_revision;
  DaxArray<VelmoraIAPMediaItem> m_items;
  DaxArray<VelmoraIAPMediaItemView> m_item_views;
  DaxArray<VelmoraIAPMediaPlaylist> m_playlists;
  DaxArray<VelmoraIAPMediaPlaylistView> m_playlist_views;
  DaxArray<uint64_t> m_deleted_items;
  DaxArray<uint64_t> m_deleted_playlists;
  DaxArray<uint8_t> m_pending;
};

/// What a listing asks the client for.
struct VelmoraIAPCollectionListingRequest {
  uint32_t Kind;                                  ///< 0 playlists ... 6 tracks ... 11 radio
  VelmoraIAPOptionalU64 CollectionIdentifiers[6]; ///< entry k restricts to the collection of kind k
  uint32_t ListingMode;                           ///< 2 playlist items, 0 or 1 album items, else 0
  uint32_t StartIndex;                            ///< first entry wanted, from 0
  uint64_t Limit;                                 ///< entries wanted; 0xFFFFFFFF for all
  uint64_t Options;                               ///< 3 one page, 1 every entry, 0 only the total
  uint32_t QueryIdentifier;                       ///< watched query; 0xFFFFFFFE for a one-off listing
};

/// Receiver into which a client delivers media items; owned by the caller
/// of the request and valid until the client returns.
class IDaxIAPMediaItemList {
 public:
  /// Sets the growth granularity of the item array (0 taken as 1).
  virtual void SetGranularity(uint64_t n) = 0;
  /// Appends an owned copy of item: 0, or 12 when the array cannot grow.
  virtual VelmoraError Add(const VelmoraIAPMediaItemView* item) = 0;
  virtual ~IDaxIAPMediaItemList() {}
};

/// The receiver the device side hands a client in OnGetMediaItem and
/// OnGetCollectionListing: owned copies of the items the client adds
/// (granularity 64 unless set otherwise; a full list doubles, rounded by
/// the granularity, so a long listing is copied only a few times). Lives
/// on the asker's stack.
class DaxIAP2MediaItemList final : public IDaxIAPMediaItemList {
 public:
  DaxIAP2MediaItemList() : m_items(64) {}
  ~DaxIAP2MediaItemList() override {}
  void SetGranularity(uint64_t n) override;
  /// 0; 12 when the array cannot grow or the item cannot be copied (the
  /// list is then as before); 11 for a null item.
  VelmoraError Add(const VelmoraIAPMediaItemView* item) override;
  /// The items added so far.
  const DaxArray<VelmoraIAPMediaItem>& Items() const { return m_items; }

 private:
  DaxArray<VelmoraIAPMediaItem> m_items;
};

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPMediaLibraryAccess>.
class IDaxIAPMediaLibraryAccess {
 public:
  virtual ~IDaxIAPMediaLibraryAccess() {}
  /// A media library of the device.
  virtual VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* info) = 0;
  /// A media-library update or one part of it.
  virtual VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) = 0;
  /// Asks for one media item, added to list; the caller waits.
  virtual VelmoraError OnGetMediaItem(uint64_t persistent_id, IDaxIAPMediaItemList* list) = 0;
  /// Asks for a listing: entries added to list, the whole listing's size in *total; the caller waits; request is the client's own copy.
  virtual VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest request, IDaxIAPMediaItemList* list, uint64_t* total) = 0;
  /// Artwork bytes (may be null) of the now-playing item and its duration.
  virtual VelmoraError OnOnArtwork(uint64_t persistent_id, IDaxBlob* artwork, const VelmoraIAPOptionalU32* duration_ms) = 0;
  /// The status mask applied by SetMediaLibraryStatus.
  virtual VelmoraError OnOnStatus(uint32_t mask) = 0;
  /// The query with this identifier is no longer watched.
  virtual VelmoraError OnStopWatching(uint32_t query_id) = 0;
};

/// Dispatcher of IDaxIAPMediaLibraryAccess, holder name "IAPMediaLibraryAccess".
template <>
class CallbackHolder<IDaxIAPMediaLibraryAccess> final : public DaxIAPCallbackHolderBase<IDaxIAPMediaLibraryAccess> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* info) override {
    return Dispatch("IDaxIAPMediaLibraryAccess::OnOnMediaLibraryInformation", 0, &IDaxIAPMediaLibraryAccess::OnOnMediaLibraryInformation, info);
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) override {
    return Dispatch("IDaxIAPMediaLibraryAccess::OnOnMediaLibraryUpdate", 0, &IDaxIAPMediaLibraryAccess::OnOnMediaLibraryUpdate, update);
  }
  VelmoraError OnGetMediaItem(uint64_t persistent_id, IDaxIAPMediaItemList* list) override {
    return Dispatch("IDaxIAPMediaLibraryAccess::OnGetMediaItem", 1, &IDaxIAPMediaLibraryAccess::OnGetMediaItem, persistent_id, list);
  }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest request, IDaxIAPMediaItemList* list, uint64_t* total) override {
    return Dispatch("IDaxIAPMediaLibraryAccess::OnGetCollectionListing", 1, &IDaxIAPMediaLibraryAccess::OnGetCollectionListing, request, list, total);
  }
  VelmoraError OnOnArtwork(uint64_t persistent_id, IDaxBlob* artwork, const VelmoraIAPOptionalU32* duration_ms) override {
    return Dispatch("IDaxIAPMediaLibraryAccess::OnOnArtwork", 0, &IDaxIAPMediaLibraryAccess::OnOnArtwork, persistent_id, artwork, duration_ms);
  }
  VelmoraError OnOnStatus(uint32_t mask) override {
    return Dispatch("IDaxIAPMediaLibraryAccess::OnOnStatus", 0, &IDaxIAPMediaLibraryAccess::OnOnStatus, mask);
  }
  VelmoraError OnStopWatching(uint32_t query_id) override {
    return Dispatch("IDaxIAPMediaLibraryAccess::OnStopWatching", 0, &IDaxIAPMediaLibraryAccess::OnStopWatching, query_id);
  }
};

#endif  // DAX_IAP_MEDIA_LIBRARY_ACCESS_H

#ifndef DAX_IAP_MEDIA_LIBRARY_ACCESS_H
#define DAX_IAP_MEDIA_LIBRARY_ACCESS_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPMediaLibraryInformation;
class MediaLibraryUpdateInfo;
class VelmoraIAPMediaItemView;

/// An optional 32-bit value: presence byte, value.
struct VelmoraIAPOptionalU32 {
  uint8_t Present;
  uint32_t Value;
};

/// An optional 64-bit value: presence byte, value.
struct VelmoraIAPOptionalU64 {
  uint8_t Present;
  uint64_t Value;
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

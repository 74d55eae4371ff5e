#ifndef DAX_IAP_TEST_COUNTING_LIBRARY_CLIENT_H
#define DAX_IAP_TEST_COUNTING_LIBRARY_CLIENT_H

// A media-library client for tests and benchmarks that counts the
// announcements and updates reaching it (from any thread), knows no item
// and lists nothing; a subclass keeps more of an update by overriding
// Store.

#include <atomic>

#include "DaxIAPMediaLibraryAccess.h"

class CountingLibraryClient : public IDaxIAPMediaLibraryAccess {
 public:
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>*) override {
    ++informations;
    return DAX_OK;
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) override {
    Store(*update->get());
    ++updates;
    return DAX_OK;
  }
  VelmoraError OnGetMediaItem(uint64_t, IDaxIAPMediaItemList*) override { return DAXERR_NOT_FOUND; }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest, IDaxIAPMediaItemList*,
                                      uint64_t* total) override {
    *total = 0;
    return DAX_OK;
  }
  VelmoraError OnOnArtwork(uint64_t, IDaxBlob*, const VelmoraIAPOptionalU32*) override { return DAX_OK; }
  VelmoraError OnOnStatus(uint32_t) override { return DAX_OK; }
  VelmoraError OnStopWatching(uint32_t) override { return DAX_OK; }
  std::atomic<int> informations{0};
  std::atomic<int> updates{0};

 protected:
  /// Called with each update before it is counted.
  virtual void Store(const MediaLibraryUpdateInfo&) {}
};

#endif  // DAX_IAP_TEST_COUNTING_LIBRARY_CLIENT_H

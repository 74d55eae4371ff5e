#ifndef IAP_HOST_LIBRARY_CLIENT_H
#define IAP_HOST_LIBRARY_CLIENT_H

// iap_host's media-library client: an in-memory copy of every library the
// device announces, built from the updates it hands on (items, playlists
// with their item lists or contents, deletions, reset, revision, progress),
// answering the device's item and listing requests from it and keeping the
// artwork it delivers. Each call prints one line "callback <Method>(...)".
// Once it has stored an update with progress 100 it reports the progress
// back to the device from its own thread (a client callback must not call
// device operations). The "library" commands drive it.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAPMediaLibraryAccess.h"
#include "IDaxIAPDevice.h"

class IConsoleDevices;

class LibraryClient final : public IDaxIAPMediaLibraryAccess {
 public:
  struct Playlist {
    std::string name;
    bool has_parent = false;
    uint64_t parent = 0;
    uint8_t genius = 0, folder = 0, radio = 0;
    bool content = false;            // its items came as a content transfer
    std::vector<uint64_t> items;     // identifiers in the playlist's order
  };
  struct Library {
    std::string name;
    uint8_t type = 0;
    std::string revision;
    int progress = -1;
    uint64_t updates = 0;
    std::map<uint64_t, std::unique_ptr<VelmoraIAPMediaItem>> items;
    std::map<uint64_t, Playlist> playlists;
  };

  LibraryClient() = default;
  ~LibraryClient() override = default;

  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* info) override;
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) override;
  VelmoraError OnGetMediaItem(uint64_t persistent_id, IDaxIAPMediaItemList* list) override;
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest request, IDaxIAPMediaItemList* list,
                                      uint64_t* total) override;
  VelmoraError OnOnArtwork(uint64_t persistent_id, IDaxBlob* artwork, const VelmoraIAPOptionalU32* duration_ms) override;
  VelmoraError OnOnStatus(uint32_t mask) override;
  VelmoraError OnStopWatching(uint32_t query_id) override;

  /// "library ls": per library its items, playlists, revision and progress.
  void List();
  /// "library item <uid>": every property of that item, and its artwork size.
  void PrintItem(uint64_t id);
  /// The libraries whose stored updates reached progress 100 since the last
  /// call (each once per 100 received).
  std::vector<std::string> TakeCompleted();
  /// Wakes the waiter of TakeCompleted (set by the console's reporter).
  void SetNotifier(std::function<void()> notify);

 private:
  void Notify();

  std::mutex m_mutex;  // guards everything below
  std::map<std::string, Library> m_libraries;
  std::vector<std::string> m_order;  // uids in announcement order
  std::map<uint64_t, std::vector<uint8_t>> m_artwork;
  std::map<uint64_t, uint32_t> m_artwork_duration;
  std::vector<std::string> m_completed;
  std::function<void()> m_notify;
};

/// The "library" commands and the thread that reports progress 100.
class LibraryConsole {
 public:
  explicit LibraryConsole(IConsoleDevices* devices);
  ~LibraryConsole();
  LibraryConsole(const LibraryConsole&) = delete;
  LibraryConsole& operator=(const LibraryConsole&) = delete;

  void Execute(const std::vector<std::string>& words);

 private:
  void Report();

  IConsoleDevices* m_devices;
  LibraryClient* m_client = nullptr;  // owned through m_client_ref
  DaxSharedRef<IDaxIAPMediaLibraryAccess> m_client_ref;
  std::mutex m_mutex;  // guards m_wake and m_stop
  std::condition_variable m_cv;
  bool m_wake = false;
  bool m_stop = false;
  std::thread m_reporter;
};

#endif  // IAP_HOST_LIBRARY_CLIENT_H

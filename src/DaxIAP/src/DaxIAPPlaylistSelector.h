#ifndef DAX_IAP_PLAYLIST_SELECTOR_H
#define DAX_IAP_PLAYLIST_SELECTOR_H

#include <pthread.h>

#include "DaxArray.h"
#include "DaxClass.h"
#include "DaxString.h"
#include "IDaxEventSink.h"
#include "IDaxIAPDevice.h"

/// Turns a selection the engine made in a listing of an Apple device into
/// one play request: made by DaxCreateIAPPlaylistSelector with the
/// listing's metapool (the entries' VFS_PATH, VFS_INDEX and VFS_COUNT), its
/// Select reads the entries, works out the device, the media library and
/// the unique identifiers, creates an "iap" folder of that device (or a
/// "ddp://" folder of another process) and asks it to play the identifier
/// list from the chosen entry, or one collection.
///
/// Select runs on the engine's calling thread. The mutex guards only the
/// folder in use, so that Cancel and Enable from another thread reach the
/// folder of a Select in progress; outside a Select they do nothing.
class DaxIAPPlaylistSelector : public DaxClass, public IDaxVfsCancelable, public IDaxVfsTrackSelector {
 public:
  DaxIAPPlaylistSelector();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Makes the mutex (13 when made already, 12 when it fails) and keeps the
  /// request's metapool.
  VelmoraError Create(DaxClassAttributes& attributes) override;

  /// Plays the selection (its index: the chosen entry, 1-based; 0 none).
  /// Every Select starts from an empty list: a second Select on one
  /// selector plays only its own entries. 11 for an empty metapool, a bad
  /// index/count pair, an entry list without identifiers, host or device;
  /// 17 a collection entry before the last; 162 entries of different media
  /// libraries; otherwise the folder's (the device's) result.
  VelmoraError Select(const VelmoraTrackSelection* selection) override;
  /// Cancels the folder of a Select in progress. Always 0.
  VelmoraError Cancel() override;
  /// Enables the folder of a Select in progress again. Always 0.
  VelmoraError Enable() override;

 protected:
  ~DaxIAPPlaylistSelector() override;

 private:
  /// The target handed to the folders it makes: their events are dropped.
  class SilentEvents final : public IDaxEventSink {
   public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    VelmoraError QueryInterface(void**, const char*) override { return DAX_OK; }
    VelmoraError OnEvent(IDaxUnknown*, const DaxEvent&) override { return DAX_OK; }
  };

  void ResetSelection();
  VelmoraError ReadPaths();
  VelmoraError OpenVFS();
  VelmoraError SelectChildContainer();
  VelmoraError SelectChildLivestream();
  VelmoraError SplitHost(DaxString* path, DaxString* host);
  bool CheckIfChildIsContainer(uint32_t index);
  bool CheckIfChildIsLivestream(uint32_t index);
  void DropUIDSelector();

  pthread_mutex_t m_mutex;
  bool m_mutex_created;
  IDaxVfsIAPUIDSelector* m_uid_selector;  ///< the folder in use during Select; m_mutex
  IDaxPool* m_pool;                       ///< the listing; one reference
  DaxArray<uint64_t> m_uids;              ///< big-endian identifiers
  DaxString m_host;
  DaxString m_device_path;
  DaxString m_library;
  int32_t m_collection_type;
  int32_t m_start_index;
  SilentEvents m_silent;
};

#endif  // DAX_IAP_PLAYLIST_SELECTOR_H

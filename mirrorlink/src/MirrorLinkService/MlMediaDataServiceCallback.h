// The listener of the core's media data service: subscribes the phone's
// current item and player status, passes the now-playing data to the HMI and
// writes the current cover art to "/tmp/tessaflow/mirrorlink<n>.png" (below
// HEADUNIT_FS_ROOT), keeping only the newest file.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <ml/MlDataService.h>

class MlMediaDataServiceCallback : public MlMediaDataServiceListener {
 public:
  // Port at which the cover-art host serves the files.
  static constexpr int kCoverArtPort = 29734;

  // The singleton, created on first use and never deleted.
  static MlMediaDataServiceCallback* getInstance();
  // A listener of its own (tests).
  MlMediaDataServiceCallback();
  ~MlMediaDataServiceCallback() override;

  void serviceStarted() override;
  void serviceStopped() override;
  void serviceRunning() override;
  void serviceStartFailed() override;
  void mediaPlayerStatus(int playingAppId, unsigned char status) override;
  void mediaCurrentMedia(MlMediaMediaItem* item) override;
  void mediaNextMedia(MlMediaMediaItem* item) override;
  void mediaPlaybackPosition(int position) override;
  void mediaControlMediaItemResult(unsigned int result) override;

  // The file of cover art number `index`, below HEADUNIT_FS_ROOT.
  static std::string coverArtPath(uint32_t index);
  // The host named in the cover-art locator: MIRRORLINK_COVER_ART_HOST,
  // default "::1".
  static std::string coverArtHost();

  uint32_t nextCoverArtIndex() const { return coverArtIndex; }
  bool mediaReceived() const { return isMediaReceived; }

 private:
  void subscribe();
  // Writes `length` bytes to `path` through a folder that is ours and no
  // link, never following a link at the file; false when it cannot.
  static bool writeCoverArt(const std::string& path, const unsigned char* data, uint32_t length);

  std::mutex m_coverArtMutex;  // one cover art at a time
  std::atomic<uint32_t> coverArtIndex{0};
  std::atomic<bool> isMediaReceived{false};

  static MlMediaDataServiceCallback* m_pInstance;
};

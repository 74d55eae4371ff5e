// A live stream: bytes pushed by the caller and read by a player through
// libavformat's custom I/O. Write(null, 0) ends the stream.
#ifndef DAXSDK_SRC_LIVE_STREAM_H
#define DAXSDK_SRC_LIVE_STREAM_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "unknown_impl.h"

namespace velmora {

class LiveStream : public UnknownImpl<IVelmoraLiveStream> {
 public:
  explicit LiveStream(std::string url) : url_(std::move(url)) {}

  VelmoraError Write(const void* data, unsigned long size) override;
  VelmoraError WriteFormat(const VelmoraMediaType& type) override;

  // Copies up to `size` bytes into `buffer`, waiting for data while
  // `interrupted` stays false: the byte count, 0 at the end of the stream,
  // -1 when interrupted.
  int Read(uint8_t* buffer, int size, const std::atomic<bool>& interrupted);
  // The container or codec name of the last WriteFormat (empty: probe).
  std::string Format();
  const std::string& url() const { return url_; }

 private:
  const std::string url_;
  std::mutex mutex_;  // guards the members below
  std::condition_variable data_ready_;
  std::deque<uint8_t> bytes_;
  bool ended_ = false;
  std::string format_;
};

}  // namespace velmora

#endif  // DAXSDK_SRC_LIVE_STREAM_H

// Opening a medium with libavformat under the SDK's rules: only file, http
// and https; the HTTP proxy and the CA file of the caller; certificates always
// verified; network reads time out after 10 s; the whole open (probe
// included) ends after an overall deadline, DAXSDK_OPEN_DEADLINE_MS (30 s
// by default); a raised stop flag interrupts any blocking call at once.
#ifndef DAXSDK_SRC_MEDIA_SOURCE_H
#define DAXSDK_SRC_MEDIA_SOURCE_H

#include <atomic>
#include <chrono>
#include <string>

#include "VelmoraSDK.h"
#include "metapool.h"

struct AVFormatContext;

namespace velmora {

class LiveStream;

struct OpenSettings {
  std::string proxy;    // HTTP proxy URL, empty for a direct connection
  std::string ca_file;  // certificates https is verified against; empty: system store
  const std::atomic<bool>* stop = nullptr;  // interrupts blocking calls when true
};

// What the SDK needs to know of an opened medium.
struct MediaFacts {
  uint32_t audio_streams = 0;
  uint32_t video_streams = 0;
  int audio_index = -1;
  int video_index = -1;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bit_rate = 0;
  bool seekable = false;
  int64_t duration_ticks = 0;  // 0 when unknown
  // The duration is libavformat's guess from the bit rate (an MP3 without
  // a header that says), not the container's own figure.
  bool duration_estimated = false;
  Tags tags;
};

// Owns an opened medium.
class MediaSource {
 public:
  MediaSource() = default;
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  // Opens `url` and reads its stream information.
  VelmoraError Open(const std::string& url, const OpenSettings& settings);
  // Opens pushed data (with a reference held on the stream while open).
  VelmoraError OpenLive(LiveStream* stream, const OpenSettings& settings);
  void Close();

  AVFormatContext* context() const { return context_; }
  const MediaFacts& facts() const { return facts_; }

  // The SDK's code for a libavformat error.
  static VelmoraError ErrorFromAv(int av_error);

  // The overall bound of an open: DAXSDK_OPEN_DEADLINE_MS when it holds a
  // positive number of milliseconds, else 30 s.
  static std::chrono::milliseconds OpenDeadline();

  // What libavformat's interrupt callback looks at: the caller's stop flag
  // and, while opening, the deadline.
  struct Interrupt {
    const std::atomic<bool>* stop = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool expired = false;
  };

 private:
  VelmoraError Finish(const OpenSettings& settings);
  // An open's failure: DAXERR_TIMEOUT once the deadline passed.
  VelmoraError OpenFailure(int av_error) const;

  AVFormatContext* context_ = nullptr;
  LiveStream* live_ = nullptr;
  Interrupt interrupt_;  // used by context_'s interrupt callback
  MediaFacts facts_;
};

// Whether the SDK opens this URL at all (file, http, https, or a plain path).
bool IsAllowedUrl(const std::string& url);

}  // namespace velmora

#endif  // DAXSDK_SRC_MEDIA_SOURCE_H

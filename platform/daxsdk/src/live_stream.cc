/*
 * Buffers bytes between a writer and a blocking reader, with one mutex guarding the data, the end
 * mark and the format name.
 */
#include "live_stream.h"

#include <chrono>
#include <cstring>

namespace velmora {

VelmoraError LiveStream::Write(const void* data, unsigned long size) {
  if (data == nullptr && size != 0) return DAXERR_INVALID_ARG;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return DAXERR_NOT_AVAILABLE;
    // Size 0 marks the end whatever `data` is. The end is final: later writes, a second end
    // included, get DAXERR_NOT_AVAILABLE.
    if (size == 0) {
      ended_ = true;
    } else {
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      bytes_.insert(bytes_.end(), bytes, bytes + size);
    }
  }
  data_ready_.notify_all();
  return DAX_OK;
}

VelmoraError LiveStream::WriteFormat(const VelmoraMediaType& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  // strnlen stops at the array's size, so a name that fills it without a terminator is not read
  // past.
  format_.assign(type.format, strnlen(type.format, sizeof type.format));
  return DAX_OK;
}

int LiveStream::Read(uint8_t* buffer, int size, const std::atomic<bool>& interrupted) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Woken by writes; the short wait lets a stop be seen without a write.
  while (bytes_.empty() && !ended_) {
    if (interrupted.load()) return -1;
    data_ready_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Reached empty only after the end mark, so bytes written before it are still delivered first.
  // With 10 bytes buffered and size 4, reads give 4, 4, 2, then 0.
  if (bytes_.empty()) return 0;
  const int count = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), bytes_.size()));
  std::copy(bytes_.begin(), bytes_.begin() + count, buffer);
  bytes_.erase(bytes_.begin(), bytes_.begin() + count);
  return count;
}

std::string LiveStream::Format() {
  std::lock_guard<std::mutex> lock(mutex_);
  return format_;
}

}  // namespace velmora

extern "C" VelmoraError VelmoraCreateLiveStream(const char* url, uint32_t /*flags*/,
                                                IVelmoraLiveStream** stream) {
  if (VelmoraError failure = velmora::SdkState::Get().Enter("VelmoraCreateLiveStream")) {
    return failure;
  }
  if (stream == nullptr) return DAXERR_INVALID_ARG;
  *stream = new velmora::LiveStream(url != nullptr ? url : "");
  return DAX_OK;
}

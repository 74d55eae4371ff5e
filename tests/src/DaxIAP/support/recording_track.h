#ifndef DAX_IAP_TEST_RECORDING_TRACK_H
#define DAX_IAP_TEST_RECORDING_TRACK_H

// A track object of the front ends as the audio reader sees it: it keeps
// every audio byte and, in order, every format, error, play status and
// pool it is given, each with the number of audio bytes it had by then.
// The reader calls it on its own threads; tests wait on it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxIAPPlayStatus.h"
#include "DaxInterfaces.h"
#include "vfs_track_stub.h"

namespace dax_iap_test {

class RecordingTrack : public VfsTrackStub {
 public:
  enum Kind { kFormat, kError, kPlayStatus, kPool };
  struct Event {
    Kind kind;
    size_t offset;      ///< audio bytes received before it
    uint32_t value;     ///< format: sample rate; error: code; play status: state
    VelmoraMediaType format;
    IDaxPool* pool;     ///< not owned; compared only
  };

  // Owned by the test: reference counting is not used.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }

  VelmoraError Write(const void* data, size_t size) override {
    if (!data && size) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_audio.insert(m_audio.end(), bytes, bytes + size);
    m_changed.notify_all();
    return DAX_OK;
  }
  VelmoraError WriteError(VelmoraError error) override {
    return Add(Event{kError, 0, static_cast<uint32_t>(error), {}, nullptr});
  }
  VelmoraError WriteFormat(const VelmoraMediaType* type) override {
    return Add(Event{kFormat, 0, type->sample_rate, *type, nullptr});
  }
  VelmoraError WritePlayStatus(const DaxIAPPlayStatus& status) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_play_status = status;
    }
    return Add(Event{kPlayStatus, 0, status.state, {}, nullptr});
  }
  VelmoraError WritePool(IDaxPool* pool) override { return Add(Event{kPool, 0, 0, {}, pool}); }

  std::vector<uint8_t> Audio() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audio;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  /// Events of one kind as (offset, value) pairs.
  std::vector<std::pair<size_t, uint32_t>> Of(Kind kind) {
    std::vector<std::pair<size_t, uint32_t>> found;
    for (const Event& e : Events())
      if (e.kind == kind) found.emplace_back(e.offset, e.value);
    return found;
  }
  DaxIAPPlayStatus PlayStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_play_status;
  }
  /// Waits (ten seconds at most) until cond holds under the track's lock.
  bool WaitFor(const std::function<bool(const std::vector<uint8_t>&, const std::vector<Event>&)>& cond) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return cond(m_audio, m_events); });
  }
  bool WaitForBytes(size_t count) {
    return WaitFor([count](const std::vector<uint8_t>& audio, const std::vector<Event>&) { return audio.size() >= count; });
  }
  bool WaitForError(uint32_t code) {
    return WaitFor([code](const std::vector<uint8_t>&, const std::vector<Event>& events) {
      for (const Event& e : events)
        if (e.kind == kError && e.value == code) return true;
      return false;
    });
  }

 private:
  VelmoraError Add(Event event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    event.offset = m_audio.size();
    m_events.push_back(event);
    m_changed.notify_all();
    return DAX_OK;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<uint8_t> m_audio;
  std::vector<Event> m_events;
  DaxIAPPlayStatus m_play_status{};
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_RECORDING_TRACK_H

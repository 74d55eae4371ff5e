#ifndef DAX_NAV_ENGINE_H
#define DAX_NAV_ENGINE_H

// The engine objects a navigator works with: the output that receives its
// streams and samples, the media source it feeds, the time reference of its
// presentation, the navigator parameters, and the live sample it delivers.
// The engine hands them over as follows (docs/iap-front-ends.md):
//   output          SetAudioRenderer(object answering IDaxNavOutput)
//   media source    the creation context (io.context) answering IDaxNavMediaSource
//   time reference  the creation context answering IDaxNavTimeReference
//   parameters      the options object (io.options), names below
//   event sink      io.events; metapool io.pool
// Header-only apart from the interface identifiers: plug-ins use it without
// the C++ runtime.

#include <new>
#include <stdlib.h>
#include <string.h>

#include "DaxAudioCodec.h"
#include "DaxInterfaces.h"
#include "DaxNavTypes.h"
#include "DaxUnknown.h"

/// Option names of the navigator parameters and their defaults.
#define DAX_NAV_OPTION_CUE_LEAD_MS "nav.cue_lead_ms"            // 500
#define DAX_NAV_OPTION_ARTWORK "nav.artwork"                    // 0
#define DAX_NAV_OPTION_SCAN_SPEED "nav.scan_speed"              // 4000
#define DAX_NAV_OPTION_IGNORE_MISSING_AUDIO "nav.ignore_missing_audio"  // 0

/// The navigator parameters, read once at Create.
struct DaxNavParameters {
  uint32_t cue_lead_ms;           ///< buffered audio that leaves the cue
  uint32_t artwork;               ///< 1: deliver the pool's image as a video sample
  int32_t scan_speed;             ///< speed reported while the device scans
  uint32_t ignore_missing_audio;  ///< 1: a device without audio streaming still plays
};

/// A growable byte buffer with the engine's growth rule: with a step above
/// 1 the capacity becomes the size rounded up to a multiple of the step when
/// the step is smaller than the size, else the next power of two at or above
/// the size; with a step of 0 or 1 exactly the size. Sizes above 0x7fffffff
/// fail.
class DaxNavByteBuffer {
 public:
  explicit DaxNavByteBuffer(uint32_t step = 1) : m_step(step) {}
  ~DaxNavByteBuffer() { free(m_data); }
  DaxNavByteBuffer(const DaxNavByteBuffer&) = delete;
  DaxNavByteBuffer& operator=(const DaxNavByteBuffer&) = delete;

  /// The capacity the growth rule gives for size (0 when it is too large).
  static size_t CapacityFor(size_t size, uint32_t step) {
    if (size > 0x7fffffffu) return 0;
    if (step <= 1) return size;
    if (step < size) return (size + step - 1) / step * step;
    size_t capacity = 1;
    while (capacity < size) capacity <<= 1;
    return capacity;
  }
  /// Makes room for size bytes (contents kept): 0, or 12.
  VelmoraError Reserve(size_t size) {
    if (size <= m_capacity) return DAX_OK;
    size_t capacity = CapacityFor(size, m_step);
    if (capacity < size) return DAXERR_OUT_OF_MEMORY;
    void* grown = realloc(m_data, capacity);
    if (!grown) return DAXERR_OUT_OF_MEMORY;
    m_data = static_cast<uint8_t*>(grown);
    m_capacity = capacity;
    return DAX_OK;
  }
  /// Appends size bytes: 0, 11 for null data with a size, 12.
  VelmoraError Append(const void* data, size_t size) {
    if (!data && size) return DAXERR_INVALID_ARG;
    if (size > 0x7fffffffu - m_size) return DAXERR_OUT_OF_MEMORY;
    VelmoraError err = Reserve(m_size + size);
    if (err) return err;
    if (size) memcpy(m_data + m_size, data, size);
    m_size += size;
    return DAX_OK;
  }
  /// Takes over bytes allocated with malloc (freed with the buffer).
  void Adopt(uint8_t* bytes, size_t size) {
    free(m_data);
    m_data = bytes;
    m_size = m_capacity = size;
  }
  /// Hands the bytes to the caller (who frees them) and empties the buffer.
  uint8_t* Detach() {
    uint8_t* bytes = m_data;
    m_data = nullptr;
    m_size = m_capacity = 0;
    return bytes;
  }
  void SetSize(size_t size) { m_size = size <= m_capacity ? size : m_capacity; }
  uint8_t* data() { return m_data; }
  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  size_t capacity() const { return m_capacity; }

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  uint32_t m_step;
};

/// One sample the navigator hands to its output: payload, media type,
/// stream, flags, start and duration (engine time). Reference counted; the
/// output keeps a reference for as long as it needs the sample.
class DaxNavLiveSample final : public DaxUnknown {
 public:
  /// A sample with one reference, or null without memory.
  static DaxNavLiveSample* Make() {
    DaxNavLiveSample* sample = new (std::nothrow) DaxNavLiveSample();
    if (sample) sample->AddRef();
    return sample;
  }

  DaxNavByteBuffer& payload() { return m_payload; }
  const DaxNavByteBuffer& payload() const { return m_payload; }
  VelmoraMediaType media_type;
  uint32_t stream = 0;
  uint32_t flags = 0;
  DaxTime pts = 0;
  DaxTime duration = 0;

 private:
  // Samples grow their payload in steps of 4 KiB: a chunk of 20 ms of
  // 48 kHz stereo fits the first step.
  DaxNavLiveSample() : m_payload(4096) { MediaTypeInit(&media_type); }
  ~DaxNavLiveSample() override {}
  DaxNavByteBuffer m_payload;
};

/// One entry of the stream list of OnNavFormat.
struct DaxNavStream {
  uint32_t stream;
  const VelmoraMediaType* type;
};

/// The navigator's output: the engine's presentation of the streams the
/// navigator announces and the samples it delivers. Called on the
/// navigator thread; GetCurrentTime also on the navigator's clock thread.
class IDaxNavOutput : public IDaxUnknown {
 public:
  /// The streams of the next presentation.
  virtual VelmoraError OnNavFormat(const DaxNavStream* streams, uint32_t count) = 0;
  /// Selects stream for presentation (flags 0).
  virtual VelmoraError OnNavSelect(uint32_t stream, uint32_t flags) = 0;
  /// A presentation begins; presentation is the navigator's presentation word.
  virtual VelmoraError OnNavBegin(uint32_t mode, uint32_t presentation, uint32_t a, uint32_t b) = 0;
  /// Takes a sample (adding its own reference when it keeps it).
  virtual VelmoraError Deliver(DaxNavLiveSample* sample) = 0;
  /// The presentation clock (engine time).
  virtual DaxTime GetCurrentTime() = 0;
  /// Blocks until the clock passes the last delivered sample minus lead: 0;
  /// 15 when Unblock released it.
  virtual VelmoraError WaitEndOfStream(DaxTime lead) = 0;
  /// Blocks until the clock reaches pts: 0; 15 when Unblock released it.
  virtual VelmoraError WaitTime(DaxTime pts) = 0;
  /// Releases one blocked (or the next) wait with 15.
  virtual void Unblock() = 0;
  /// Drops what was delivered; the clock stands still at 0 again.
  virtual void Reset() = 0;
  /// Returns to the presentation before the last gapless switch.
  virtual void Revert() = 0;
  /// The state of a stream (6: it cannot be presented).
  virtual void SetStreamState(uint32_t stream, uint32_t state) = 0;
  /// The speed the clock runs at, thousandths (0 stands still).
  virtual void SetPlayspeed(int32_t speed) = 0;

  /// Identifier of this interface (its name).
  static DAX_API const char iid[];
};

/// The object the navigator feeds, told of accepted copy-management values,
/// metadata changes and the master clock.
class IDaxNavMediaSource : public IDaxUnknown {
 public:
  virtual void AcceptCMI(uint32_t value) = 0;
  virtual void MetadataChanged() = 0;
  virtual void MasterReady() = 0;

  /// Identifier of this interface (its name).
  static DAX_API const char iid[];
};

/// The time reference of the navigator's presentations.
class IDaxNavTimeReference : public IDaxUnknown {
 public:
  /// The navigator starts using the reference (its Create).
  virtual void StartReference() = 0;
  /// The navigator stops using it (its destruction).
  virtual void ReleaseReference() = 0;
  /// A presentation is about to start its playback loop.
  virtual void QueryReference() = 0;
  /// The stream's time line starts again at pts.
  virtual void Rebase(DaxTime pts, uint32_t flags) = 0;

  /// Identifier of this interface (its name).
  static DAX_API const char iid[];
};

#endif  // DAX_NAV_ENGINE_H

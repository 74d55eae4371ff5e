/*
 * Cuts raw PCM bytes into chunks of whole frames and hands each to a callback with its start time
 * and duration. Write passes bytes on straight from the caller's buffer and keeps only an
 * unfinished frame in m_carry, which the next Write completes. Times come from a count of frames
 * since a base that Reset or a nonzero pts sets. DaxCreateChunker checks the format before it
 * builds the object.
 */
#include "DaxChunker.h"

#include <new>

#include "DaxArray.h"
#include "DaxAudioCodec.h"

namespace {

// Engine time units per second.
const int64_t kChunkerUnitsPerSecond = 1000LL * DAX_TIME_UNITS_PER_MS;
// Samples are cut at most this many per second of audio (20 ms each).
const uint32_t kChunkerSamplesPerSecond = 50;

class DaxPcmChunker final : public IDaxChunker {
 public:
  // At rate 44100 with 4-byte frames a chunk is 44100 / 50 = 882 frames, or 3528 bytes. A rate
  // below 50 would divide to 0 and is raised to one frame.
  DaxPcmChunker(uint32_t rate, uint32_t frame, uint32_t stream, DaxChunkCallback* callback, bool end_marker)
      : m_rate(rate),
        m_frame(frame),
        m_chunk_bytes((rate / kChunkerSamplesPerSecond ? rate / kChunkerSamplesPerSecond : 1) * frame),
        m_stream(stream),
        m_callback(callback),
        m_end_marker(end_marker) {}

  // Write never keeps more than one chunk in m_carry, so this one reservation covers it.
  VelmoraError Init() { return m_carry.reserve(m_chunk_bytes); }

  void Release() override { delete this; }

  VelmoraError Reset(DaxTime pts, uint32_t rate_num, uint32_t rate_den) override {
    if (rate_num == 0 || rate_den == 0) return DAXERR_INVALID_ARG;
    m_num = rate_num;
    m_den = rate_den;
    m_base = pts;
    m_frames = 0;
    m_carry.clear();
    m_next_flags = 0;
    return DAX_OK;
  }

  VelmoraError Write(const void* data, size_t size, DaxTime pts, uint32_t flags) override {
    if (!data && size) return DAXERR_INVALID_ARG;
    // A pts of 0 means "go on from the last chunk", so the base and the count stay.
    if (pts != 0) {
      m_base = pts;
      m_frames = 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t left = size;
    if (m_carry.length()) {
      // Complete the kept frame (and fill the sample) from this write first.
      size_t room = m_chunk_bytes - m_carry.length();
      size_t take = left < room ? left : room;
      if (m_carry.append(bytes, static_cast<uint32_t>(take)) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
      bytes += take;
      left -= take;
      // With 4-byte frames, 3 kept bytes and a write of 6 make 9: 8 are delivered and 1 stays.
      uint32_t whole = m_carry.length() / m_frame * m_frame;
      if (whole) {
        VelmoraError err = Deliver(m_carry.data(), whole, flags);
        // Removed before the error check, so a chunk the callback refused is not delivered a
        // second time.
        m_carry.remove(0, whole);
        if (err) return err;
      }
    }
    while (left >= m_frame) {
      size_t whole = left / m_frame * m_frame;
      size_t n = whole < m_chunk_bytes ? whole : m_chunk_bytes;
      VelmoraError err = Deliver(bytes, n, flags);
      if (err) return err;
      bytes += n;
      left -= n;
    }
    // Less than one frame is left here, and m_carry is empty whenever left is not 0.
    if (left && m_carry.append(bytes, static_cast<uint32_t>(left)) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    return DAX_OK;
  }

  // A frame still unfinished at the end is dropped, not padded.
  VelmoraError End() override {
    m_carry.clear();
    return m_end_marker ? m_callback->OnChunkEnd(m_stream) : DAX_OK;
  }

  void MarkNextChunk(uint32_t flags) override { m_next_flags |= flags; }

 private:
  ~DaxPcmChunker() override {}

  /// The time at which frame n after the base begins.
  DaxTime TimeOf(uint64_t frames) const {
    // The product is taken in 128 bits so that long streams do not overflow it. At rate 48000, 960
    // frames last 20 ms at 1/1, and 10 ms at 2/1.
    __int128 units = static_cast<__int128>(frames) * kChunkerUnitsPerSecond * m_den;
    return m_base + static_cast<DaxTime>(units / (static_cast<__int128>(m_rate) * m_num));
  }

  VelmoraError Deliver(const uint8_t* bytes, size_t size, uint32_t flags) {
    uint64_t frames = size / m_frame;
    DaxTime pts = TimeOf(m_frames);
    // Both ends come from the running count, so rounding does not add up and each chunk starts
    // where the one before ended.
    DaxTime end = TimeOf(m_frames + frames);
    m_frames += frames;
    uint32_t marks = m_next_flags;
    // Cleared before the callback runs, so a mark set from inside it goes to the next chunk.
    m_next_flags = 0;
    return m_callback->OnChunk(m_stream, bytes, size, pts, end - pts, flags | marks);
  }

  const uint32_t m_rate;
  const uint32_t m_frame;
  const size_t m_chunk_bytes;
  const uint32_t m_stream;
  DaxChunkCallback* const m_callback;
  const bool m_end_marker;
  uint32_t m_num = 1;
  uint32_t m_den = 1;
  DaxTime m_base = 0;
  uint64_t m_frames = 0;  // frames delivered since the base
  uint32_t m_next_flags = 0;
  DaxArray<uint8_t> m_carry;  // an unfinished frame, or a sample being completed
};

}  // namespace

VelmoraError DaxCreateChunker(IDaxChunker** out, const VelmoraMediaType* type, uint32_t stream,
                              DaxChunkCallback* callback, bool end_marker) {
  if (!out) return DAXERR_INVALID_ARG;
  *out = nullptr;
  if (!type || !callback || type->sample_rate == 0 || type->channels == 0) return DAXERR_INVALID_ARG;
  uint64_t frame = type->block_align;
  // Two channels of 16 bits give 2 * ((16 + 7) / 8) = 4 bytes. Zero bits give 0, which is refused
  // below.
  if (frame == 0) frame = static_cast<uint64_t>(type->channels) * ((type->bits_per_sample + 7) / 8);
  // A sample (20 ms, at least one frame) must fit a byte array.
  uint64_t per_sample = type->sample_rate / kChunkerSamplesPerSecond;
  if (frame == 0 || frame * (per_sample ? per_sample : 1) > 0x7FFFFFFFu) return DAXERR_INVALID_ARG;
  DaxPcmChunker* chunker =
      new (std::nothrow) DaxPcmChunker(type->sample_rate, static_cast<uint32_t>(frame), stream, callback, end_marker);
  if (!chunker) return DAXERR_OUT_OF_MEMORY;
  if (chunker->Init() != DAX_OK) {
    chunker->Release();
    return DAXERR_OUT_OF_MEMORY;
  }
  *out = chunker;
  return DAX_OK;
}

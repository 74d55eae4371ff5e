// The engine's PCM chunker: whole frames, frames cut by a write carried to
// the next one, exact times from the frame count, rate factors, time bases,
// flags and the end of the stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxChunker.h"

namespace {

struct ChunkSeen {
  uint32_t stream;
  std::string bytes;
  DaxTime pts;
  DaxTime duration;
  uint32_t flags;
};

class ChunkRecorder final : public DaxChunkCallback {
 public:
  // The bytes are copied, so a test can compare them after the write that delivered them has
  // returned.
  VelmoraError OnChunk(uint32_t stream, const uint8_t* data, size_t size, DaxTime pts, DaxTime duration,
                       uint32_t flags) override {
    chunks.push_back({stream, std::string(reinterpret_cast<const char*>(data), size), pts, duration, flags});
    // Checked after the push, so the refused sample is recorded too: with fail_at 2 the list holds
    // two entries when the error goes back. The default 0 never matches, as the list has at least
    // one entry here.
    return fail_at == chunks.size() ? DAXERR_INVALID_REQUEST : DAX_OK;
  }
  VelmoraError OnChunkEnd(uint32_t stream) override {
    ends.push_back(stream);
    return DAX_OK;
  }
  std::string All() const {
    std::string out;
    for (const ChunkSeen& c : chunks) out += c.bytes;
    return out;
  }
  std::vector<ChunkSeen> chunks;
  std::vector<uint32_t> ends;
  size_t fail_at = 0;  // the chunk (1-based) whose delivery fails
};

VelmoraMediaType Pcm(uint32_t rate, uint32_t channels, uint32_t bits, uint32_t block_align = 0) {
  VelmoraMediaType type{};
  type.major_type = 2;
  type.subtype = 4131;
  type.sample_rate = rate;
  type.channels = channels;
  type.bits_per_sample = bits;
  type.block_align = block_align;
  return type;
}

// 131 is odd, so the pattern runs through all 256 byte values before it repeats, and a byte lost
// or swapped with its neighbour changes the comparison. Seed 1 starts with 7, 138, 13.
std::string Bytes(size_t count, unsigned seed = 1) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return out;
}

// Owns one chunker and the recorder it delivers to. The chunker is given the address of the member
// recorder, so a holder must stay where it was built and not be copied. The destructor body runs
// before the members go, so the recorder is still there when the chunker is released.
struct ChunkerHolder {
  explicit ChunkerHolder(const VelmoraMediaType& type, bool end_marker = false, uint32_t stream = 257) {
    EXPECT_EQ(DaxCreateChunker(&chunker, &type, stream, &recorder, end_marker), DAX_OK);
    if (chunker) {
      EXPECT_EQ(chunker->Reset(0, 1, 1), DAX_OK);
    }
  }
  ~ChunkerHolder() {
    if (chunker) chunker->Release();
  }
  ChunkRecorder recorder;
  IDaxChunker* chunker = nullptr;
};

const DaxTime kSecond = 1000LL * DAX_TIME_UNITS_PER_MS;

// A flag that is off passes null for that argument. In the 4000000000 Hz row a fiftieth of a
// second is 80,000,000 frames of 65535 bytes, far more than 32 bits can count.
TEST(DaxChunkerTest, CreationWantsAWholeAudioType) {
  ChunkRecorder recorder;
  struct Row {
    const char* what;
    VelmoraMediaType type;
    bool with_type, with_callback, with_out;
    VelmoraError expected;
  } rows[] = {
      {"16-bit stereo", Pcm(44100, 2, 16), true, true, true, DAX_OK},
      {"24-bit mono by block alignment", Pcm(48000, 1, 24, 3), true, true, true, DAX_OK},
      {"12-bit samples take two bytes", Pcm(8000, 1, 12), true, true, true, DAX_OK},
      {"no rate", Pcm(0, 2, 16), true, true, true, DAXERR_INVALID_ARG},
      {"no channels", Pcm(44100, 0, 16), true, true, true, DAXERR_INVALID_ARG},
      {"no sample size", Pcm(44100, 2, 0), true, true, true, DAXERR_INVALID_ARG},
      {"a sample beyond a byte array", Pcm(4000000000u, 2, 16, 0xFFFF), true, true, true, DAXERR_INVALID_ARG},
      {"no type", Pcm(44100, 2, 16), false, true, true, DAXERR_INVALID_ARG},
      {"no callback", Pcm(44100, 2, 16), true, false, true, DAXERR_INVALID_ARG},
      {"no output", Pcm(44100, 2, 16), true, true, false, DAXERR_INVALID_ARG},
  };
  for (const Row& row : rows) {
    // A non-null start value shows that a refused creation writes null rather than leaving the
    // output alone.
    IDaxChunker* chunker = reinterpret_cast<IDaxChunker*>(1);
    VelmoraError err = DaxCreateChunker(row.with_out ? &chunker : nullptr, row.with_type ? &row.type : nullptr, 257,
                                        row.with_callback ? &recorder : nullptr, false);
    EXPECT_EQ(err, row.expected) << row.what;
    // Without an output pointer the variable still holds the made-up address, so it must not be
    // released.
    if (!row.with_out) continue;
    if (err == DAX_OK) {
      ASSERT_NE(chunker, nullptr) << row.what;
      chunker->Release();
    } else {
      EXPECT_EQ(chunker, nullptr) << row.what << ": the output is cleared";
    }
  }
}

// Each write hands out the whole frames it completes at once instead of waiting for a full 20 ms.
// With writes of 10, 7 and 3 bytes, 10 gives 8 and keeps 2, 2 + 7 gives 8 and keeps 1, and 1 + 3
// gives 4.
TEST(DaxChunkerTest, WritesOfAnySizeGiveWholeFramesInOrder) {
  // 16-bit stereo: 4-byte frames; 44.1 kHz: 1600 units a frame, 882 frames
  // (3528 bytes) a sample.
  struct Row {
    const char* what;
    std::vector<size_t> writes;
    std::vector<size_t> sizes;  // the samples' sizes in bytes
  } rows[] = {
      {"a frame cut by a write is completed by the next", {10, 7, 3}, {8, 8, 4}},
      {"single bytes", {1, 1, 1, 1, 1}, {4}},
      {"a whole sample and a bit", {3528 + 6}, {3528, 4}},
      {"the kept frame fills a sample from the next write", {2, 3528 * 2}, {3528, 3528}},
      {"nothing", {0}, {}},
  };
  for (const Row& row : rows) {
    ChunkerHolder h(Pcm(44100, 2, 16));
    size_t total = 0;
    for (size_t n : row.writes) total += n;
    std::string stream = Bytes(total);
    size_t at = 0;
    for (size_t n : row.writes) {
      EXPECT_EQ(h.chunker->Write(stream.data() + at, n, 0, 0), DAX_OK) << row.what;
      at += n;
    }
    std::vector<size_t> sizes;
    DaxTime next = 0;
    for (const ChunkSeen& c : h.recorder.chunks) {
      sizes.push_back(c.bytes.size());
      EXPECT_EQ(c.stream, 257u) << row.what;
      EXPECT_EQ(c.pts, next) << row.what << ": samples follow each other";
      EXPECT_EQ(c.duration, static_cast<DaxTime>(c.bytes.size() / 4) * 1600) << row.what;
      next = c.pts + c.duration;
    }
    EXPECT_EQ(sizes, row.sizes) << row.what;
    // Rounded down to whole frames: of 5 single bytes 4 come out, and the fifth stays kept because
    // End is not called.
    EXPECT_EQ(h.recorder.All(), stream.substr(0, total / 4 * 4)) << row.what << ": the bytes as written";
  }
}

// At 33076 Hz a frame is about 2133.27 units. Adding 2133 a frame would fall 8892 units short
// every second, so the times have to be computed from the running frame count to land on exactly
// ten seconds. The rate factor divides: 1/2 stretches ten seconds to twenty, 2/1 shrinks them to
// five.
TEST(DaxChunkerTest, TimesComeFromTheFrameCountWithoutDrift) {
  struct Row {
    const char* what;
    VelmoraMediaType type;
    uint32_t num, den;
    DaxTime start;
    DaxTime expected_end;  // after ten seconds of audio
  } rows[] = {
      {"44.1 kHz", Pcm(44100, 2, 16), 1, 1, 0, 10 * kSecond},
      {"48 kHz", Pcm(48000, 2, 16), 1, 1, 0, 10 * kSecond},
      {"22.05 kHz mono 8-bit", Pcm(22050, 1, 8), 1, 1, 0, 10 * kSecond},
      {"an odd rate", Pcm(11025 * 3 + 1, 2, 16), 1, 1, 0, 10 * kSecond},
      {"half speed", Pcm(44100, 2, 16), 1, 2, 0, 20 * kSecond},
      {"double speed from 5 s", Pcm(48000, 2, 16), 2, 1, 5 * kSecond, 5 * kSecond},
  };
  for (const Row& row : rows) {
    ChunkerHolder h(row.type);
    ASSERT_EQ(h.chunker->Reset(row.start, row.num, row.den), DAX_OK) << row.what;
    size_t frame = row.type.channels * ((row.type.bits_per_sample + 7) / 8);
    // Ten seconds in whole frames, so nothing stays kept and the recorded bytes can equal the
    // whole input. A piece of 4099 bytes is 1024 frames and 3 bytes where a frame has 4 bytes, so
    // those writes cut frames.
    std::string audio = Bytes(row.type.sample_rate * 10 * frame);
    // Pieces of an odd size, as a device delivers them.
    for (size_t at = 0; at < audio.size(); at += 4099)
      ASSERT_EQ(h.chunker->Write(audio.data() + at, std::min<size_t>(4099, audio.size() - at), 0, 0), DAX_OK);
    ASSERT_FALSE(h.recorder.chunks.empty());
    const ChunkSeen& first = h.recorder.chunks.front();
    const ChunkSeen& last = h.recorder.chunks.back();
    EXPECT_EQ(first.pts, row.start) << row.what;
    EXPECT_EQ(last.pts + last.duration, row.start + row.expected_end) << row.what;
    EXPECT_EQ(h.recorder.All(), audio) << row.what;
    size_t most = 0;
    for (const ChunkSeen& c : h.recorder.chunks) most = std::max(most, c.bytes.size());
    // The limit in frames rounds down: 33076 / 50 is 661 frames, 2644 bytes. A 4099-byte piece is
    // longer than 20 ms at each of these rates, so full samples do occur.
    EXPECT_EQ(most, row.type.sample_rate / 50 * frame) << row.what << ": 20 ms a sample";
  }
}

// The first 14 bytes are 3 frames and 2 kept bytes; the next 10 complete them to exactly 3 frames,
// so nothing is kept when the write at 7 s sets a new time base. The write after it passes time 0,
// which continues from the running position instead of jumping back to 0.
TEST(DaxChunkerTest, TimeBasesFlagsMarksAndTheEnd) {
  ChunkerHolder h(Pcm(48000, 2, 16), true, 300);
  std::string audio = Bytes(4 * 10);
  // 10 frames at 48 kHz: 1470 units each.
  ASSERT_EQ(h.chunker->Write(audio.data(), 4 * 3 + 2, 0, 0x4), DAX_OK);
  // Applies to the next delivered sample alone. That sample begins with 2 bytes of the earlier
  // write, whose flags 0x4 do not carry over to it.
  h.chunker->MarkNextChunk(0x20);
  ASSERT_EQ(h.chunker->Write(audio.data() + 14, 4 * 2 + 2, 0, 0), DAX_OK);
  ASSERT_EQ(h.chunker->Write(audio.data() + 24, 8, 7 * kSecond, 0), DAX_OK);
  ASSERT_EQ(h.chunker->Write(audio.data() + 32, 6, 0, 0), DAX_OK);  // one frame and half a frame
  ASSERT_EQ(h.chunker->End(), DAX_OK);
  ASSERT_EQ(h.recorder.chunks.size(), 4u);
  struct Expect {
    size_t bytes;
    DaxTime pts, duration;
    uint32_t flags;
  } expected[] = {
      {12, 0, 3 * 1470, 0x4},                  // the write's flags
      {12, 3 * 1470, 3 * 1470, 0x20},          // the kept frame completed; the mark once
      {8, 7 * kSecond, 2 * 1470, 0},           // a new time base
      {4, 7 * kSecond + 2 * 1470, 1470, 0},    // the half frame is dropped at the end
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(h.recorder.chunks[i].bytes.size(), expected[i].bytes) << i;
    EXPECT_EQ(h.recorder.chunks[i].pts, expected[i].pts) << i;
    EXPECT_EQ(h.recorder.chunks[i].duration, expected[i].duration) << i;
    EXPECT_EQ(h.recorder.chunks[i].flags, expected[i].flags) << i;
    EXPECT_EQ(h.recorder.chunks[i].stream, 300u) << i;
  }
  EXPECT_EQ(h.recorder.ends, std::vector<uint32_t>{300}) << "the end marker once";

  // Without the end marker the caller ends the stream itself.
  ChunkerHolder quiet(Pcm(48000, 2, 16));
  ASSERT_EQ(quiet.chunker->Write(audio.data(), 6, 0, 0), DAX_OK);
  // End has to forget the 2 bytes left over; otherwise the next 2-byte write would complete a
  // frame and the count below would be 3.
  ASSERT_EQ(quiet.chunker->End(), DAX_OK);
  EXPECT_TRUE(quiet.recorder.ends.empty());
  // A reset drops a kept half frame and starts again at its time.
  ASSERT_EQ(quiet.chunker->Write(audio.data(), 2, 0, 0), DAX_OK);
  ASSERT_EQ(quiet.chunker->Reset(kSecond, 1, 1), DAX_OK);
  ASSERT_EQ(quiet.chunker->Write(audio.data() + 8, 4, 0, 0), DAX_OK);
  ASSERT_EQ(quiet.recorder.chunks.size(), 2u);
  EXPECT_EQ(quiet.recorder.chunks[1].bytes, audio.substr(8, 4));
  EXPECT_EQ(quiet.recorder.chunks[1].pts, kSecond);
}

// A null buffer is an error only with a size, and a zero on either side of the rate factor is
// refused.
TEST(DaxChunkerTest, BadCallsAndFailingDeliveries) {
  ChunkerHolder h(Pcm(44100, 2, 16));
  EXPECT_EQ(h.chunker->Write(nullptr, 4, 0, 0), DAXERR_INVALID_ARG);
  EXPECT_EQ(h.chunker->Write(nullptr, 0, 0, 0), DAX_OK);
  EXPECT_EQ(h.chunker->Reset(0, 0, 1), DAXERR_INVALID_ARG);
  EXPECT_EQ(h.chunker->Reset(0, 1, 0), DAXERR_INVALID_ARG);
  EXPECT_TRUE(h.recorder.chunks.empty());
  // The callback's code ends the write: the second sample fails, the third
  // is never cut.
  h.recorder.fail_at = 2;
  std::string audio = Bytes(3528 * 3);
  EXPECT_EQ(h.chunker->Write(audio.data(), audio.size(), 0, 0), DAXERR_INVALID_REQUEST);
  EXPECT_EQ(h.recorder.chunks.size(), 2u);
}

// A signed 32-bit product runs out after 30434 ms (30435 x 70560 is above 2147483647), so the
// product has to be formed in 64 bits. The last row checks that the sign is kept.
TEST(DaxChunkerTest, MillisecondsBecomeEngineTimeBeyondThirtySeconds) {
  EXPECT_EQ(mul32x32(1, DAX_TIME_UNITS_PER_MS), 70560);
  EXPECT_EQ(mul32x32(3600 * 1000, DAX_TIME_UNITS_PER_MS), 3600LL * kSecond);
  EXPECT_EQ(mul32x32(-90000, DAX_TIME_UNITS_PER_MS), -90LL * kSecond);
}

}  // namespace

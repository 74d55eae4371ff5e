// Fuzz target of fill_track_metapool: two IAP1TrackInfo records made from
// the input (texts with any bytes, numbers, dates, chapters, lyrics) are
// written one after the other into the same metapool, as the now-playing
// track changes. Afterwards the pool holds exactly the second track's
// chapters (the first one's surplus gone), a flag word of 0 for a track
// without title, and the now-playing index + 1. Seeds:
// dax_iap1_track_metapool_fuzzer_seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DaxIAP1Device.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "fuzz/fuzz_target.h"

namespace {

// Turns a flat byte string into complete track records and checks what the metapool holds after
// each one. A single cursor runs through the input for both rounds, so the second track starts
// where the first one's reads ended, and the order of reads is in effect the format of the seeds.
// The pool is the only state carried from round to round; any broken expectation ends in abort.
class TrackBytes {
 public:
  TrackBytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  // Returns 0 past the end, so a short or empty input still yields full records and no caller
  // needs a length check.
  uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
  // Takes 0 to 23 bytes: a length byte of 0xFF gives 255 % 24 = 15. Zeros and invalid UTF-8 may be
  // among them.
  void Text(DaxString* out) {
    size_t n = Byte() % 24;
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(Byte()));
    out->assign(text.data(), static_cast<uint32_t>(text.size()), DAX_CHARSET_UTF8);
  }
  void Track(IAP1TrackInfo* t) {
    t->capabilities = U32();
    Text(&t->title);
    Text(&t->artist);
    Text(&t->album);
    Text(&t->genre);
    Text(&t->composer);
    Text(&t->description);
    t->duration = U32();
    t->uid = (static_cast<uint64_t>(U32()) << 32) | U32();
    t->track_number = Byte();
    t->disc_number = Byte();
    t->play_count = U32();
    t->year = U32() & 0xFFFF;
    t->rating = Byte();
    t->data_rate = U32();
    t->release_date.year = static_cast<uint16_t>(U32());
    t->release_date.month = Byte();
    t->release_date.day = Byte();
    t->release_date.hours = Byte();
    t->release_date.minutes = Byte();
    t->release_date.seconds = Byte();
    // At most 8 chapters, often fewer in the second round than in the first, which exercises the
    // removal of the surplus.
    uint32_t chapters = Byte() % 9;
    t->chapters.resize(chapters);
    for (uint32_t k = 0; k < chapters; ++k) {
      t->chapters[k].start = U32();
      t->chapters[k].duration = U32();
      Text(&t->chapters[k].name);
    }
    uint32_t lyrics = Byte() % 32;
    for (uint32_t k = 0; k < lyrics; ++k) {
      uint8_t b = Byte();
      t->lyrics.append(&b, 1);
    }
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size > 4096) return 0;
  TrackBytes bytes(data, size);
  IDaxPool* pool = nullptr;
  if (DaxCreatePool(&pool) != DAX_OK) return 0;
  for (int round = 0; round < 2; ++round) {
    // Made anew in each round, so anything left over from the first track can only come from the
    // pool.
    IAP1TrackInfo track;
    bytes.Track(&track);
    uint32_t index = bytes.U32();
    uint32_t count = bytes.U32();
    bool non_apple = bytes.Byte() & 1;
    uint32_t flags = DaxIAP1Device::ComputeTrackFlags(track.capabilities, track.title.c_str());
    pool->BeginChanges();
    DaxIAP1Device::FillTrackMetapool(pool, track, &flags, index, count, non_apple, true);
    pool->EndChanges();
    uint32_t held = 0;
    pool->Count(DAXMETANAME_CHAPTER_INFO, &held);
    if (held != track.chapters.length()) abort();
    uint32_t stored = 1;
    if (pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &stored) != DAX_OK) abort();
    if (track.title.empty() && stored != 0) abort();
    uint32_t position = 0;
    if (pool->GetUint32(DAXMETANAME_NOWPLAYING_TRACK_INDEX, 0, 0, &position) != DAX_OK) abort();
    // The sum is unsigned, so index 0xFFFFFFFF wraps to an expected position of 0.
    if (position != (non_apple ? 0 : index + 1)) abort();
  }
  pool->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  // The explicit length of 15 is needed because the alphabet begins with a zero byte, which would
  // otherwise end the string at once.
  corpus.alphabet = std::string("\x00\x01\x02\x04\x08\x10\x20\x40\x7F\x80\xC3\xFF iT", 15);
  corpus.rounds = 300;
  return corpus;
}

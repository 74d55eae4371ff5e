// Fuzz target of the iAP navigator's reading of its track: the input is a
// script of what the device hands the track while the navigator plays
// (play statuses of any value, metadata pools with any keys and types,
// new formats, audio bytes), for a now-playing or a track-by-track
// navigator, with artwork on. The navigator must take all of it, stay
// usable (a status request is answered) and end when told.
//
// Input: byte 0 picks the variant (bit 0: track by track) and whether the
// navigator delivers artwork (bit 1); then records, each a tag byte:
//   'S' + 78 bytes   a play status record as the device writes it
//   'P' + n, then n items {key byte, type byte, length byte, value}: a pool
//   'F' + 4 bytes    a new format of that sample rate
//   'A' + 2 bytes    that many audio bytes
//   'E'              a write error (31)
// Seeds: dax_nav_iap_fuzzer_seeds.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "DaxIAPPlayStatus.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxNavIAP.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"
#include "fuzz/fuzz_target.h"
#include "vfs_track_stub.h"

extern "C" VelmoraError DaxCreateNavIAP(void** out, DaxClassAttributes& attributes);

namespace {

struct FuzzStep {
  VelmoraError code;
  size_t bytes;
  DaxIAPPlayStatus status;
  IDaxPool* pool;
  uint32_t rate;
};

// Reads follow the input's steps; then a read waits for Unblock (15).
class FuzzTrack final : public VfsTrackStub {
 public:
  int32_t AddRef() override { return 2; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxVfsIAPTrack::iid) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxVfsIAPTrack*>(this);
    return DAX_OK;
  }
  VelmoraError Write(const void*, size_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WritePlayStatus(const DaxIAPPlayStatus&) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WritePool(IDaxPool*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WriteFormat(const VelmoraMediaType*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WriteError(VelmoraError) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError AttachTrack() override { return DAX_OK; }
  VelmoraError DetachTrack() override { return DAX_OK; }
  void EnableStreaming(const DaxSharedRef<DaxIAPResponse>& response) override { response->OperationResult(DAX_OK); }
  void DisableStreaming(const DaxSharedRef<DaxIAPResponse>& response) override { response->OperationResult(DAX_OK); }
  VelmoraError ChangeDevicePlayback(bool) override { return DAX_OK; }
  VelmoraError CanSeek() override { return DAX_OK; }
  VelmoraError GetIAPMediaType(uint32_t* type) override {
    *type = media_type;
    return DAX_OK;
  }
  void Seek(uint32_t, const DaxSharedRef<DaxIAPResponse>& response) override { response->OperationResult(DAX_OK); }
  VelmoraError Unblock() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unblocked = true;
    m_changed.notify_all();
    return DAX_OK;
  }
  VelmoraError Read(void* buffer, size_t size, size_t* read) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_steps.empty()) {
      m_drained = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_unblocked; });
      m_unblocked = false;
      return DAXERR_UNBLOCKED;
    }
    FuzzStep& step = m_steps.front();
    if (step.code == DAX_OK) {
      size_t n = step.bytes < size ? step.bytes : size;
      memset(buffer, 0x5A, n);
      *read = n;
      m_steps.pop_front();
      return DAX_OK;
    }
    VelmoraError code = step.code;
    if (code == DAXERR_NOT_AVAILABLE) {
      m_status = step.status;
      m_has_status = true;
      if (m_pool) m_pool->Release();
      m_pool = step.pool;
    }
    if (step.rate) m_rate = step.rate;
    m_steps.pop_front();
    return code;
  }
  VelmoraError ReadPlayStatus(DaxIAPPlayStatus* status) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_has_status) return DAXERR_NOT_AVAILABLE;
    *status = m_status;
    return DAX_OK;
  }
  VelmoraError ReadPool(IDaxPool** pool) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pool) return DAXERR_NOT_FOUND;
    *pool = m_pool;
    m_pool = nullptr;
    return DAX_OK;
  }
  VelmoraError ReadFormat(DaxMedia* media) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    VelmoraMediaType type{};
    type.major_type = 2;
    type.subtype = 4131;
    type.sample_rate = m_rate;
    type.channels = 2;
    type.bits_per_sample = 16;
    type.block_align = 4;
    type.bytes_per_second = m_rate * 4;
    media->SetMediaType(&type);
    return DAX_OK;
  }
  void Add(const FuzzStep& step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(step);
  }
  /// Waits until every step was read.
  void WaitDrained() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_drained && m_steps.empty(); });
  }
  ~FuzzTrack() override {
    if (m_pool) m_pool->Release();
    for (FuzzStep& step : m_steps)
      if (step.pool) step.pool->Release();
  }

  uint32_t media_type = 1;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<FuzzStep> m_steps;
  bool m_unblocked = false;
  bool m_drained = false;
  DaxIAPPlayStatus m_status{};
  bool m_has_status = false;
  IDaxPool* m_pool = nullptr;
  uint32_t m_rate = 44100;
};

// Takes every sample and lets its clock run ahead, so that cues are left.
class FuzzOutput final : public IDaxNavOutput {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxNavOutput::iid) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxNavOutput*>(this);
    return DAX_OK;
  }
  VelmoraError OnNavFormat(const DaxNavStream*, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavSelect(uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavBegin(uint32_t, uint32_t, uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError Deliver(DaxNavLiveSample*) override { return DAX_OK; }
  DaxTime GetCurrentTime() override { return 0; }
  VelmoraError WaitEndOfStream(DaxTime) override { return DAX_OK; }
  VelmoraError WaitTime(DaxTime) override { return DAX_OK; }
  void Unblock() override {}
  void Reset() override {}
  void Revert() override {}
  void SetStreamState(uint32_t, uint32_t) override {}
  void SetPlayspeed(int32_t) override {}
};

const char* const kFuzzKeys[] = {DAXMETANAME_DURATION, DAXMETANAME_IMAGE, "TITLE", "ARTIST"};

// A pool of the input's items; the caller takes its reference.
IDaxPool* FuzzPool(const uint8_t*& p, const uint8_t* end) {
  IDaxPool* pool = nullptr;
  if (p >= end || DaxCreatePool(&pool) != DAX_OK) return nullptr;
  uint32_t items = *p++;
  for (uint32_t i = 0; i < items && end - p >= 3; ++i) {
    const char* key = kFuzzKeys[p[0] % 4];
    uint32_t type = p[1] % 4;
    size_t length = p[2];
    p += 3;
    if (length > static_cast<size_t>(end - p)) length = static_cast<size_t>(end - p);
    uint32_t word = 0;
    memcpy(&word, p, length < 4 ? length : 4);
    std::string text(reinterpret_cast<const char*>(p), length);
    switch (type) {
      case 0: pool->AddUint32(key, 0, word); break;
      case 1: pool->AddString(key, 0, text.c_str()); break;
      case 2: pool->AddData(key, 0, p, static_cast<uint32_t>(length)); break;
      default: pool->AddUint64(key, 0, word); break;
    }
    p += length;
  }
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 1 || size > 0x10000) return 0;
  FuzzTrack track;
  FuzzOutput output;
  track.media_type = (data[0] & 1) ? 2 : 1;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  while (p < end) {
    FuzzStep step{};
    uint8_t tag = *p++;
    if (tag == 'S' && end - p >= static_cast<long>(sizeof(DaxIAPPlayStatus))) {
      step.code = DAXERR_NOT_AVAILABLE;
      memcpy(&step.status, p, sizeof step.status);
      p += sizeof step.status;
    } else if (tag == 'P') {
      step.code = DAXERR_NOT_AVAILABLE;
      step.pool = FuzzPool(p, end);
    } else if (tag == 'F' && end - p >= 4) {
      step.code = 106;
      memcpy(&step.rate, p, 4);
      // A rate the chunker takes: up to 384 kHz, at least 1 Hz.
      step.rate = step.rate % 384000 + 1;
      p += 4;
    } else if (tag == 'A' && end - p >= 2) {
      step.bytes = static_cast<size_t>(p[0] | p[1] << 8) + 1;
      p += 2;
    } else if (tag == 'E') {
      step.code = DAXERR_DISCONTINUITY;
    } else {
      continue;
    }
    track.Add(step);
  }
  IDaxOptions* options = nullptr;
  if (DaxCreateOptions(&options) != DAX_OK) return 0;
  const char* text = (data[0] & 2) ? "nav.artwork = 1\n" : "";
  DaxParseOptions(options, text, strlen(text), nullptr);
  DaxClassAttributes attributes{};
  attributes.iid = "IDaxNav";
  attributes.source = &track;
  attributes.io.options = options;
  void* out = nullptr;
  VelmoraError err = DaxCreateNavIAP(&out, attributes);
  options->Release();
  if (err) abort();
  IDaxNav* nav = static_cast<IDaxNav*>(out);
  nav->SetAudioRenderer(&output);
  if (nav->InitThread() != DAX_OK) abort();
  nav->SetSpeed(1000);
  nav->Play();
  track.WaitDrained();
  // Whatever came, the navigator still answers.
  DaxNavStatus status{};
  if (nav->GetStatus(&status) != DAX_OK) abort();
  nav->ExitThread();
  nav->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("SPFAE\x00\x01\x02\x03\x04\x05\x10\x4E\x89\xD8\xFF", 16);
  corpus.rounds = 300;
  return corpus;
}

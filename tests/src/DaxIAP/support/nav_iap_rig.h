#ifndef DAX_IAP_TEST_NAV_IAP_RIG_H
#define DAX_IAP_TEST_NAV_IAP_RIG_H

// The iAP navigator on a scripted track: one log shared by the track, the
// output and the event sink, in the order the navigator called them. The
// track's reads follow a script (tone bytes, codes, play statuses, pools,
// new formats); its device operations are logged with the id of the
// response they carry and answered at once (or held, from the caller's
// thread, with Hold / Release).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DaxIAPPlayStatus.h"
#include "DaxNavIAP.h"
#include "DaxNavIAPResponses.h"
#include "allocation_counter.h"
#include "vfs_track_stub.h"

extern "C" VelmoraError DaxCreateNavIAP(void** out, DaxClassAttributes& attributes);

namespace dax_iap_test {

// One log of everything the navigator does to its peers, in order.
class NavCallLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  bool Has(const std::string& line) { return Find(line) >= 0; }
  /// Lines equal to line.
  int Count(const std::string& line) {
    int n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }
  /// Position of the first line equal to line at or after from (-1: none).
  int Find(const std::string& line, int from = 0) {
    std::vector<std::string> lines = Lines();
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<int>(i);
    return -1;
  }
  /// Lines that begin with prefix, in order.
  std::vector<std::string> Starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

inline VelmoraMediaType NavPcmType(uint32_t rate) {
  VelmoraMediaType type{};
  type.major_type = 2;
  type.subtype = 4131;
  type.layout = 2;
  type.sample_rate = rate;
  type.channels = 2;
  type.bits_per_sample = 16;
  type.sample_format = 3;
  type.block_align = 4;
  type.bytes_per_second = rate * 4;
  return type;
}

// A track whose reads follow a script: each Read takes the next step (bytes
// of a tone, or a code); with no step left it blocks until a step comes or
// Unblock (15).
class ScriptTrack final : public VfsTrackStub {
 public:
  explicit ScriptTrack(NavCallLog* log) : m_log(log) {}

  int32_t AddRef() override { return ++m_refs; }
  int32_t Release() override { return --m_refs; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxVfsIAPTrack::iid) return DAXERR_NOT_MINE;
    if (++m_queries > answered_queries) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxVfsIAPTrack*>(this);
    AddRef();
    return DAX_OK;
  }

  // The writer side is the device's: not used here.
  VelmoraError Write(const void*, size_t) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WritePlayStatus(const DaxIAPPlayStatus&) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WritePool(IDaxPool*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WriteFormat(const VelmoraMediaType*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError WriteError(VelmoraError) override { return DAXERR_NOT_IMPLEMENTED; }

  VelmoraError AttachTrack() override {
    // Every allocation of the navigator thread fails from here to the
    // detachment (track by track: the streaming steps lie between).
    if (starve_streaming) dax_iap_test::StartCounting(1, 1);
    return Note("AttachTrack");
  }
  VelmoraError DetachTrack() override {
    if (starve_streaming) dax_iap_test::StopCounting();
    return Note("DetachTrack");
  }
  void EnableStreaming(const DaxSharedRef<DaxIAPResponse>& response) override {
    Note("EnableStreaming");
    response->OperationResult(streaming_answer);
  }
  void DisableStreaming(const DaxSharedRef<DaxIAPResponse>& response) override {
    Note("DisableStreaming");
    if (hold_disable) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_held_disable = response;
      return;
    }
    response->OperationResult(DAX_OK);
  }
  VelmoraError ChangeDevicePlayback(bool start) override { return Note(start ? "Play" : "Stop"); }
  VelmoraError Unblock() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_unblocks;
    if (m_holding_releases) {
      ++m_held_releases;
      return DAX_OK;
    }
    m_unblocked = true;
    m_changed.notify_all();
    return DAX_OK;
  }
  VelmoraError CanNextTrack() override {
    // From this check to the next read or operation every allocation of
    // the navigator thread fails (the response of NextTrack among them).
    EndStarving();
    if (starve_next_track) {
      dax_iap_test::StartCounting(1, 1);
      m_starving = true;
    }
    return can_next;
  }
  VelmoraError CanPreviousTrack() override { return can_previous; }
  VelmoraError CanSeek() override { return can_seek; }
  VelmoraError GetIAPMediaType(uint32_t* type) override {
    *type = media_type;
    return DAX_OK;
  }
  void SetSpeed(int32_t speed, const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("SetSpeed(" + std::to_string(speed) + ")", "SetSpeed", response);
  }
  void Seek(uint32_t ms, const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("Seek(" + std::to_string(ms) + ")", "Seek", response);
  }
  void SeekChapter(uint32_t chapter, const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("SeekChapter(" + std::to_string(chapter) + ")", "SeekChapter", response);
  }
  void NextTrack(const DaxSharedRef<DaxIAPResponse>& response) override { Operation("NextTrack", "NextTrack", response); }
  void PreviousTrack(const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("PreviousTrack", "PreviousTrack", response);
  }
  void PlayNowPlayingIndex(uint32_t index, const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("PlayNowPlayingIndex(" + std::to_string(index) + ")", "PlayNowPlayingIndex", response);
  }
  void KeyUserEvent(uint32_t kind, uint32_t key, int32_t value, const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("KeyUserEvent(" + std::to_string(kind) + ", " + std::to_string(key) + ", " + std::to_string(value) + ")",
              "KeyUserEvent", response);
  }
  void RefreshKeyUserEvents(const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("RefreshKeyUserEvents", "RefreshKeyUserEvents", response);
  }
  void CheckUpdateTimeout() override { Note("CheckUpdateTimeout"); }
  VelmoraError GetAudiobookSpeed(int32_t* permille) override {
    *permille = 1500;
    return audiobook_answer;
  }
  void SetAudiobookSpeed(int32_t permille, const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("SetAudiobookSpeed(" + std::to_string(permille) + ")", "SetAudiobookSpeed", response);
  }
  void ScanForward(const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("ScanForward", "ScanForward", response);
  }
  void ScanBackwards(const DaxSharedRef<DaxIAPResponse>& response) override {
    Operation("ScanBackwards", "ScanBackwards", response);
  }

  VelmoraError Read(void* buffer, size_t size, size_t* read) override {
    EndStarving();
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiting_reads;
    m_changed.wait(lock, [this] { return m_unblocked || !m_steps.empty(); });
    --m_waiting_reads;
    if (m_steps.empty()) {
      m_unblocked = false;
      return DAXERR_UNBLOCKED;
    }
    Step step = m_steps.front();
    if (step.code) {
      m_steps.pop_front();
      if (step.has_status) {
        m_status = step.status;
        m_has_status = true;
      }
      if (step.pool) m_pool = step.pool;
      if (step.rate) m_rate = step.rate;
      return step.code;
    }
    size_t n = step.bytes < size ? step.bytes : size;
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = ToneByte(m_tone_offset + i);
    m_tone_offset += n;
    m_steps.front().bytes -= n;
    if (m_steps.front().bytes == 0) m_steps.pop_front();
    *read = n;
    return DAX_OK;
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
    uint32_t rate = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      rate = m_rate;
    }
    m_log->Add("track ReadFormat " + std::to_string(rate));
    VelmoraMediaType type = NavPcmType(rate);
    media->SetMediaType(&type);
    return DAX_OK;
  }

  /// The byte at offset of the tone the track plays.
  static uint8_t ToneByte(size_t offset) { return static_cast<uint8_t>(offset * 7); }
  /// Adds a read of bytes tone bytes, or of code.
  void Push(size_t bytes, VelmoraError code = DAX_OK) { PushStep(Step{bytes, code}); }
  /// Adds a read that reports status (13, then ReadPlayStatus gives it).
  void PushStatus(const DaxIAPPlayStatus& status) {
    Step step{0, DAXERR_NOT_AVAILABLE};
    step.has_status = true;
    step.status = status;
    PushStep(step);
  }
  /// Adds a read that hands over pool (13, then ReadPool gives it; the
  /// navigator takes the caller's reference).
  void PushPool(IDaxPool* pool) {
    Step step{0, DAXERR_NOT_AVAILABLE};
    step.pool = pool;
    PushStep(step);
  }
  /// Adds a read that reports a new format of rate (106).
  void PushFormat(uint32_t rate) {
    Step step{0, 106};
    step.rate = rate;
    PushStep(step);
  }
  /// The status ReadPlayStatus gives from now on.
  void SetStatus(const DaxIAPPlayStatus& status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
    m_has_status = true;
  }
  int32_t References() const { return m_refs.load(); }
  int Unblocks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unblocks;
  }
  /// From here Unblock only counts; ReleaseOnce then releases one read
  /// for all of them, as a track does for Unblocks that came together.
  void HoldReleases() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding_releases = true;
  }
  int HeldReleases() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held_releases;
  }
  void ReleaseOnce() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding_releases = false;
    m_held_releases = 0;
    m_unblocked = true;
    m_changed.notify_all();
  }
  bool HoldsDisable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<bool>(m_held_disable);
  }
  /// Answers the held DisableStreaming from the calling thread.
  void AnswerHeldDisable(VelmoraError answer) {
    DaxSharedRef<DaxIAPResponse> response;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      response.swap(m_held_disable);
    }
    if (response) response->OperationResult(answer);
  }
  /// Whether a read waits for a step or an Unblock right now.
  bool WaitsInRead() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting_reads > 0 && !m_unblocked && m_steps.empty();
  }
  /// The device answers operation (the name before its arguments) with
  /// code from now on (0 unless set).
  void Answer(const std::string& operation, VelmoraError code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[operation] = code;
  }
  /// From now on responses are kept unanswered until Release.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = hold;
  }
  size_t Held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.size();
  }
  /// Answers every held response with code, from the calling thread.
  void ReleaseHeld(VelmoraError code) {
    std::vector<DaxSharedRef<DaxIAPResponse>> held;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      held.swap(m_held);
    }
    for (DaxSharedRef<DaxIAPResponse>& response : held) response->OperationResult(code);
  }
  /// Drops the held responses unanswered.
  void DropHeld() {
    std::vector<DaxSharedRef<DaxIAPResponse>> held;
    std::lock_guard<std::mutex> lock(m_mutex);
    held.swap(m_held);
  }

  uint32_t media_type = 2;
  VelmoraError streaming_answer = DAX_OK;
  VelmoraError can_next = DAX_OK;
  VelmoraError can_previous = DAX_OK;
  VelmoraError can_seek = DAX_OK;
  VelmoraError audiobook_answer = DAX_OK;
  int answered_queries = 1000;
  std::atomic<bool> starve_streaming{false};
  std::atomic<bool> starve_next_track{false};
  bool hold_disable = false;

 private:
  struct Step {
    size_t bytes;
    VelmoraError code;
    bool has_status = false;
    DaxIAPPlayStatus status{};
    IDaxPool* pool = nullptr;
    uint32_t rate = 0;
  };
  void PushStep(const Step& step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(step);
    m_changed.notify_all();
  }
  // Navigator thread: closes the window CanNextTrack opened.
  void EndStarving() {
    if (!m_starving) return;
    dax_iap_test::StopCounting();
    m_starving = false;
  }
  VelmoraError Note(const std::string& line) {
    m_log->Add("track " + line);
    return DAX_OK;
  }
  // Logs the operation with its response id ("track Seek(60000) #1") and
  // answers it, or holds it.
  void Operation(const std::string& line, const std::string& name, const DaxSharedRef<DaxIAPResponse>& response) {
    EndStarving();
    uint32_t id = response ? static_cast<DaxNavResponse*>(response.get())->id() : 0;
    Note(line + " #" + std::to_string(id));
    VelmoraError answer = DAX_OK;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_hold) {
        m_held.push_back(response);
        return;
      }
      std::map<std::string, VelmoraError>::const_iterator it = m_answers.find(name);
      if (it != m_answers.end()) answer = it->second;
    }
    if (response) response->OperationResult(answer);
  }

  NavCallLog* m_log;
  std::atomic<int32_t> m_refs{1};
  std::atomic<int> m_queries{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Step> m_steps;
  bool m_unblocked = false;
  int m_unblocks = 0;
  int m_waiting_reads = 0;
  bool m_holding_releases = false;
  int m_held_releases = 0;
  DaxSharedRef<DaxIAPResponse> m_held_disable;
  size_t m_tone_offset = 0;
  DaxIAPPlayStatus m_status{};
  bool m_has_status = false;
  IDaxPool* m_pool = nullptr;
  uint32_t m_rate = 44100;
  std::map<std::string, VelmoraError> m_answers;
  bool m_hold = false;
  bool m_starving = false;  // navigator thread only
  std::vector<DaxSharedRef<DaxIAPResponse>> m_held;
};

// An output that keeps the delivered PCM and logs its calls; its clock
// stands where the test puts it (now, 0 at first) and its end-of-stream
// wait returns at once.
class LogOutput final : public IDaxNavOutput {
 public:
  explicit LogOutput(NavCallLog* log) : m_log(log) {}
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != IDaxNavOutput::iid) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxNavOutput*>(this);
    return DAX_OK;
  }
  VelmoraError OnNavFormat(const DaxNavStream* streams, uint32_t count) override {
    m_log->Add("output OnNavFormat " + std::to_string(count ? streams[0].type->sample_rate : 0));
    return DAX_OK;
  }
  VelmoraError OnNavSelect(uint32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnNavBegin(uint32_t, uint32_t, uint32_t, uint32_t) override {
    m_log->Add("output OnNavBegin");
    return DAX_OK;
  }
  VelmoraError Deliver(DaxNavLiveSample* sample) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sample->stream == NAV_MIN_VIDEO) {
      m_log->Add("output image " + std::to_string(sample->flags) + " " + std::to_string(sample->media_type.width) +
                 "x" + std::to_string(sample->media_type.height) + " " + std::to_string(sample->payload().size()));
      return DAX_OK;
    }
    if (sample->flags & 0x80) {
      m_log->Add("output end " + std::to_string(sample->stream));
      return DAX_OK;
    }
    if (sample->flags) m_log->Add("output flags " + std::to_string(sample->flags));
    const uint8_t* bytes = sample->payload().data();
    m_pcm.insert(m_pcm.end(), bytes, bytes + sample->payload().size());
    m_last_end = sample->pts + sample->duration;
    return DAX_OK;
  }
  DaxTime GetCurrentTime() override { return now.load(); }
  VelmoraError WaitEndOfStream(DaxTime lead) override {
    m_log->Add("output WaitEndOfStream");
    if (lead) m_log->Add("output lead " + std::to_string(lead));
    return DAX_OK;
  }
  VelmoraError WaitTime(DaxTime) override { return DAX_OK; }
  void Unblock() override {}
  void Reset() override {}
  void Revert() override { m_log->Add("output Revert"); }
  void SetStreamState(uint32_t stream, uint32_t state) override {
    m_log->Add("output state " + std::to_string(stream) + " " + std::to_string(state));
  }
  void SetPlayspeed(int32_t speed) override { m_log->Add("output speed " + std::to_string(speed)); }
  size_t Bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pcm.size();
  }
  std::vector<uint8_t> Pcm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pcm;
  }
  DaxTime LastEnd() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last_end;
  }
  std::atomic<DaxTime> now{0};

 private:
  NavCallLog* m_log;
  std::mutex m_mutex;
  std::vector<uint8_t> m_pcm;
  DaxTime m_last_end = 0;
};

// Logs every event as "event <code> <params...>" (zero parameters after the
// first left out).
class LogSink final : public IDaxEventSink {
 public:
  explicit LogSink(NavCallLog* log) : m_log(log) {}
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::string line = "event " + std::to_string(event.code);
    int last = 0;
    for (int i = 0; i < 3; ++i)
      if (event.param[i]) last = i + 1;
    for (int i = 0; i < last; ++i) line += " " + std::to_string(event.param[i]);
    m_log->Add(line);
    return DAX_OK;
  }

 private:
  NavCallLog* m_log;
};

class NavIAPRig : public ::testing::Test {
 protected:
  NavIAPRig() : track(&log), output(&log), sink(&log) {}

  /// Makes the navigator for the track (0 or the factory's code).
  VelmoraError Make(const char* options_text = "", IDaxPool* pool = nullptr) {
    IDaxOptions* options = nullptr;
    EXPECT_EQ(DaxCreateOptions(&options), DAX_OK);
    EXPECT_EQ(DaxParseOptions(options, options_text, strlen(options_text), nullptr), DAX_OK);
    DaxClassAttributes attributes{};
    attributes.iid = "IDaxNav";
    attributes.source = &track;
    attributes.io.events = &sink;
    attributes.io.options = options;
    attributes.io.pool = pool;
    void* out = nullptr;
    VelmoraError err = DaxCreateNavIAP(&out, attributes);
    options->Release();
    nav = static_cast<IDaxNav*>(out);
    return err;
  }
  void Start(const char* options_text = "", IDaxPool* pool = nullptr) {
    ASSERT_EQ(Make(options_text, pool), DAX_OK);
    ASSERT_EQ(nav->SetAudioRenderer(&output), DAX_OK);
    ASSERT_EQ(nav->InitThread(), DAX_OK);
  }
  DaxNavStatus Status() {
    DaxNavStatus status{};
    EXPECT_EQ(nav->GetStatus(&status), DAX_OK);
    return status;
  }
  void TearDown() override {
    if (nav) {
      nav->ExitThread();
      nav->Release();
    }
    track.DropHeld();
    EXPECT_EQ(track.References(), 1) << "the navigator kept its track";
  }

  NavCallLog log;
  ScriptTrack track;
  LogOutput output;
  LogSink sink;
  IDaxNav* nav = nullptr;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_NAV_IAP_RIG_H

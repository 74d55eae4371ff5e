/*
 * Runs the "nav" console commands: opens a track with a navigator on it, passes playback commands
 * to that navigator and records what it does. Decoded audio and a JSON line per recorded call go
 * to two files through an output object that also supplies the playback clock. Events arrive at a
 * sink, which prints them and forwards them to the same output, so both kinds of record share one
 * sequence. Opening builds output, track and navigator in that order and starts the navigator's
 * thread last. Closing ends the thread first and deletes the output last, because the thread uses
 * the output until it ends.
 */
#include "nav_console.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxNavEngine.h"
#include "IDaxEventSink.h"
#include "IDaxOptions.h"
#include "checked_number.h"
#include "host_print.h"

namespace {

// Codes without a case here give UNKNOWN; the caller prints the number in front of the name, so
// such an event can still be told apart.
const char* NavEventName(uint32_t code) {
  switch (code) {
    case VELMORA_EC_ERROR: return "ERROR";
    case VELMORA_EC_EOF: return "EOF";
    case VELMORA_EC_FINISHED: return "FINISHED";
    case VELMORA_EC_METADATA: return "METADATA";
    case VELMORA_EC_WARNING: return "WARNING";
    case VELMORA_EC_OPERATION_ERROR: return "OPERATION_ERROR";
    case VELMORA_EC_CMI: return "CMI";
    case VELMORA_EC_PLAYLIST_ORDER: return "PLAYLIST_ORDER";
    case VELMORA_EC_PLAYLIST_REPEAT: return "PLAYLIST_REPEAT";
    case VELMORA_EC_PLAYLIST_EMPTY: return "PLAYLIST_EMPTY";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Prints every event of the navigator: its code, name and the parameters
// up to the last one that is not 0. The open navigator's output records
// each one too, so that its calls file holds the events in their place
// among the calls (the navigator posts them on its own thread).
class NavPrintingSink final : public IDaxEventSink {
 public:
  // The count is a dummy: NavConsole creates the sink and deletes it itself, so a Release by the
  // navigator must not destroy it. The sink therefore has to outlive every navigator that holds
  // it.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override;
  /// The output that records the events from now on (null: none); set
  /// before the navigator's thread starts and cleared after it ended.
  void Record(NavRecordingOutput* output) {
    // OnEvent holds this mutex while it writes to the output, so once Record(nullptr) returns no
    // event is still using the old output and it can be deleted.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_output = output;
  }

 private:
  std::mutex m_mutex;
  NavRecordingOutput* m_output = nullptr;  // guarded by m_mutex
};

// The engine's presentation as a recording: delivered PCM goes to a file,
// every call to a JSON line. Its clock stands still until the navigator
// selects a speed and then runs at that speed, so that buffered audio
// leaves the cue as on a real output; the end-of-stream wait returns once
// the clock passed the last sample minus the lead. The end of the stream
// reaching it in the cue (a last presentation shorter than the cue lead)
// makes it report the audio ready, as a renderer does whose buffer holds
// all there is to play: otherwise its clock would never start and the
// end-of-stream wait never return.
class NavRecordingOutput final : public IDaxNavOutput {
 public:
  // Takes ownership of both descriptors; the destructor closes them, so the creator must not.
  NavRecordingOutput(int pcm, int calls) : m_pcm(pcm), m_calls(calls) {}
  ~NavRecordingOutput() {
    close(m_pcm);
    close(m_calls);
  }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    // The pointer comparison is a shortcut; strcmp catches the same identifier held at another
    // address.
    if (iid != IDaxNavOutput::iid && strcmp(iid, IDaxNavOutput::iid) != 0) return DAXERR_NOT_MINE;
    *out = static_cast<IDaxNavOutput*>(this);
    return DAX_OK;
  }
  VelmoraError OnNavFormat(const DaxNavStream* streams, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) {
      const VelmoraMediaType* type = streams[i].type;
      Call("{\"call\":\"OnNavFormat\",\"stream\":" + std::to_string(streams[i].stream) +
           ",\"rate\":" + std::to_string(type->sample_rate) + ",\"channels\":" + std::to_string(type->channels) +
           ",\"bits\":" + std::to_string(type->bits_per_sample) + "}");
      HostPrint("output: format %u Hz %u ch %u bit\n", type->sample_rate, type->channels, type->bits_per_sample);
    }
    return DAX_OK;
  }
  VelmoraError OnNavSelect(uint32_t stream, uint32_t flags) override {
    Call("{\"call\":\"OnNavSelect\",\"stream\":" + std::to_string(stream) + ",\"flags\":" + std::to_string(flags) + "}");
    return DAX_OK;
  }
  VelmoraError OnNavBegin(uint32_t mode, uint32_t presentation, uint32_t, uint32_t) override {
    Call("{\"call\":\"OnNavBegin\",\"mode\":" + std::to_string(mode) + ",\"presentation\":" +
         std::to_string(presentation) + "}");
    return DAX_OK;
  }
  VelmoraError Deliver(DaxNavLiveSample* sample) override {
    size_t size = sample->payload().size();
    Call("{\"call\":\"Deliver\",\"stream\":" + std::to_string(sample->stream) + ",\"flags\":" +
         std::to_string(sample->flags) + ",\"pts\":" + std::to_string(sample->pts) + ",\"duration\":" +
         std::to_string(sample->duration) + ",\"bytes\":" + std::to_string(size) + "}");
    // Images are recorded and printed but not stored. Returning here keeps them out of the audio
    // file and out of m_last_end, so they do not lengthen the end-of-stream wait.
    if (sample->stream == NAV_MIN_VIDEO) {
      HostPrint("output: image %ux%u, %zu bytes\n", sample->media_type.width, sample->media_type.height, size);
      return DAX_OK;
    }
    if (sample->flags & 0x80) {  // the end of the stream
      bool still;
      {
        // The speed is copied under the lock and the lock dropped before SignalAudio. If the
        // navigator answered by calling SetPlayspeed or GetCurrentTime from inside that call, a
        // mutex still held here would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        still = m_speed == 0;
      }
      if (still && m_nav) {
        Call("{\"call\":\"SignalAudio\",\"signal\":" + std::to_string(NAV_SIGNAL_READY) + "}");
        m_nav->SignalAudio(NAV_SIGNAL_READY);
      }
      return DAX_OK;
    }
    // Non-video streams share this one file in delivery order, as raw bytes without a header. A
    // short write counts as a failure too. The write happens outside m_mutex, so a slow disk does
    // not hold up readers of the clock.
    if (size && write(m_pcm, sample->payload().data(), size) != static_cast<ssize_t>(size)) {
      HostPrint("output: cannot write the file (%s)\n", strerror(errno));
      return DAXERR_UNEXPECTED;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keeps the furthest end seen, so a sample arriving out of order cannot pull it back: with
    // ends of 500 and then 400 it stays 500.
    if (sample->pts + sample->duration > m_last_end) m_last_end = sample->pts + sample->duration;
    return DAX_OK;
  }
  DaxTime GetCurrentTime() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return NowLocked();
  }
  VelmoraError WaitEndOfStream(DaxTime lead) override {
    Call("{\"call\":\"WaitEndOfStream\",\"lead\":" + std::to_string(lead) + "}");
    std::unique_lock<std::mutex> lock(m_mutex);
    // With the last sample ending at 10000 ms and a lead of 2000 ms, the wait ends when the clock
    // reads 8000 ms. If no audio came since Reset, m_last_end is 0 and a clock at 0 already
    // satisfies a lead of 0 or more.
    return WaitLocked(lock, [this, lead] { return NowLocked() >= m_last_end - lead; });
  }
  VelmoraError WaitTime(DaxTime pts) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    // While the speed is 0 the clock does not advance, so a wait for a later time lasts until a
    // speed is set or Unblock is called.
    return WaitLocked(lock, [this, pts] { return NowLocked() >= pts; });
  }
  void Unblock() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag stays set until a wait consumes it. An Unblock that comes when nobody waits
    // therefore ends the next wait, and Reset does not clear it.
    m_unblocked = true;
    m_changed.notify_all();
  }
  void Reset() override {
    Call("{\"call\":\"Reset\"}");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Puts the clock back to 0 and stops it; m_since needs no change because it is not read while
    // the speed is 0.
    m_base = 0;
    m_speed = 0;
    m_last_end = 0;
  }
  void Revert() override { Call("{\"call\":\"Revert\"}"); }
  void SetStreamState(uint32_t stream, uint32_t state) override {
    Call("{\"call\":\"SetStreamState\",\"stream\":" + std::to_string(stream) + ",\"state\":" + std::to_string(state) +
         "}");
  }
  /// The navigator the output reports its readiness to; set before the
  /// navigator's thread starts (only that thread delivers).
  void SignalTo(IDaxNav* nav) { m_nav = nav; }
  /// Records an event of the navigator among the calls.
  void Event(const DaxEvent& event) {
    Call("{\"call\":\"Event\",\"code\":" + std::to_string(event.code) + ",\"params\":[" +
         std::to_string(event.param[0]) + "," + std::to_string(event.param[1]) + "," + std::to_string(event.param[2]) +
         "]}");
  }
  void SetPlayspeed(int32_t speed) override {
    // Recorded before m_mutex is taken, so the file write does not run under the clock's lock.
    Call("{\"call\":\"SetPlayspeed\",\"speed\":" + std::to_string(speed) + "}");
    if (speed == 1000) HostPrint("output: cue left\n");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Must come before the two assignments below, since NowLocked still needs the old start and
    // speed. After 2 s at speed 1000 the base becomes 2000 ms; one more second at 2000 then reads
    // 4000 ms instead of recounting the whole time at the new speed.
    m_base = NowLocked();
    m_since = std::chrono::steady_clock::now();
    m_speed = speed;
    m_changed.notify_all();
  }

 private:
  // The caller holds m_mutex. Speed is in thousandths of normal: 500 ms of real time at speed 2000
  // advance the clock by 1000 ms, and a negative speed runs it backwards. The steady clock keeps
  // changes of the system time out of it.
  DaxTime NowLocked() const {
    if (m_speed == 0) return m_base;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_since).count();
    return m_base + static_cast<DaxTime>(ms * DAX_TIME_UNITS_PER_MS * m_speed / 1000.0);
  }
  // Waits until reached holds (the clock is looked at every 10 ms while it
  // runs) or Unblock: 0, or 15.
  template <class Reached>
  VelmoraError WaitLocked(std::unique_lock<std::mutex>& lock, Reached reached) {
    while (!reached()) {
      if (m_unblocked) break;
      // A timed wait is needed because passing time notifies nobody; only SetPlayspeed and Unblock
      // do. The lock is released while waiting, so deliveries and speed changes can go on.
      m_changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    // Unblock wins even if the awaited time was reached as well. Clearing the flag makes one
    // Unblock end one wait.
    if (!m_unblocked) return DAX_OK;
    m_unblocked = false;
    return DAXERR_UNBLOCKED;
  }
  void Call(const std::string& json) {
    // The newline is added first so that the line goes out in a single write under m_write_mutex;
    // calls from the navigator's thread and from the console then do not mix within a line.
    std::string line = json + "\n";
    std::lock_guard<std::mutex> lock(m_write_mutex);
    if (write(m_calls, line.data(), line.size()) < 0) return;  // the record is best effort
  }

  // Owned, like m_calls.
  int m_pcm;
  int m_calls;
  std::mutex m_write_mutex;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Clock reading at the last speed change; m_since is the real instant of that change. Together
  // with m_speed they define the current time, so they change together under m_mutex.
  DaxTime m_base = 0;
  std::chrono::steady_clock::time_point m_since;
  int32_t m_speed = 0;
  // End time of the furthest audio sample delivered since Reset, guarded by m_mutex.
  DaxTime m_last_end = 0;
  bool m_unblocked = false;
  // Not owned and read without a lock, which is why it has to be set before the thread that
  // delivers exists.
  IDaxNav* m_nav = nullptr;
};

// Defined after NavRecordingOutput because it calls a member of that class, which is only declared
// where the sink is defined.
VelmoraError NavPrintingSink::OnEvent(IDaxUnknown*, const DaxEvent& event) {
  std::string line = "nav event " + std::to_string(event.code) + " " + NavEventName(event.code);
  // Counts the parameters up to the last non-zero one, so that zeros before it keep their place:
  // 0, 5, 0 prints "0 5", and three zeros print nothing after the name.
  int last = 0;
  for (int i = 0; i < 3; ++i)
    if (event.param[i]) last = i + 1;
  for (int i = 0; i < last; ++i) line += " " + std::to_string(event.param[i]);
  HostPrint("%s\n", line.c_str());
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_output) m_output->Event(event);
  return DAX_OK;
}

// One sink serves every navigator this console opens; Close only detaches the output from it.
NavConsole::NavConsole() : m_sink(new NavPrintingSink) {}

NavConsole::~NavConsole() {
  // Must precede the delete: Close ends the thread that posts events to the sink and then calls
  // the sink itself.
  Close();
  delete m_sink;
}

// words[0] is the command group and words[1] the verb. "close" with extra words falls through to
// Command, which rejects it.
void NavConsole::Execute(const std::vector<std::string>& words) {
  const std::string verb = words.size() > 1 ? words[1] : "";
  if (verb == "open") return Open(words);
  if (verb == "close" && words.size() == 2) {
    if (!m_nav) return HostPrint("nav close: no navigator\n");
    Close();
    return HostPrint("nav close: %s\n", HostErrorText(DAX_OK).c_str());
  }
  if (!verb.empty()) return Command(words);
  HostPrint("usage: nav open <iaptrack url> --out <file> [--artwork] [--cue-lead <ms>] [--scan-speed <n>] "
            "[--flags <word>] | "
            "nav play|stop|next|prev|seek <ms>|speed <n>|key <kind> <key> <value>|status|close\n");
}

void NavConsole::Open(const std::vector<std::string>& words) {
  if (m_nav) return HostPrint("nav open: a navigator is open (nav close first)\n");
  if (words.size() < 3) return HostPrint("usage: nav open <iaptrack url> --out <file> [options]\n");
  const std::string& url = words[2];
  std::string out, options = "";
  // A served track needs a non-zero flag word (its proxy keeps it as the
  // id of every request); 0x18 unless one is given.
  uint32_t flags = url.compare(0, 14, "ddpiaptrack://") == 0 ? 0x18 : 0;
  // A value that is missing or out of range fails its branch and ends in the last one, which names
  // the option and not the value: "--cue-lead 70000" exceeds 60000 and reports '--cue-lead'.
  for (size_t i = 3; i < words.size(); ++i) {
    long long n = 0;
    if (words[i] == "--out" && i + 1 < words.size()) {
      out = words[++i];
    } else if (words[i] == "--flags" && i + 1 < words.size() && iap_host_numbers::ParseChecked(words[i + 1], &flags)) {
      ++i;
    } else if (words[i] == "--artwork") {
      // The options are collected as text, one "name = value" line each, and parsed in one go once
      // the track exists.
      options += "nav.artwork = 1\n";
    } else if (words[i] == "--cue-lead" && i + 1 < words.size() &&
               iap_host_numbers::ParseChecked(words[i + 1], &n, 0LL, 60000LL)) {
      options += "nav.cue_lead_ms = " + std::to_string(n) + "\n";
      ++i;
    } else if (words[i] == "--scan-speed" && i + 1 < words.size() &&
               iap_host_numbers::ParseChecked(words[i + 1], &n, -128000LL, 128000LL)) {
      options += "nav.scan_speed = " + std::to_string(n) + "\n";
      ++i;
    } else {
      return HostPrint("nav open: bad argument '%s'\n", words[i].c_str());
    }
  }
  if (out.empty()) return HostPrint("nav open: --out <file> is needed\n");
  int pcm = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int calls = open((out + ".calls").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Either open may have failed alone, so the one that succeeded is closed here; no output object
  // owns it yet.
  if (pcm < 0 || calls < 0) {
    if (pcm >= 0) close(pcm);
    if (calls >= 0) close(calls);
    return HostPrint("nav open: cannot open %s (%s)\n", out.c_str(), strerror(errno));
  }
  // From here on the descriptors belong to the output, and every later failure goes through Close,
  // which frees whatever has been built so far.
  m_output = new NavRecordingOutput(pcm, calls);
  void* track = nullptr;
  DaxClassIO io = {};
  // io is still empty for the track; the event sink and the options are filled in afterwards, for
  // the navigator only.
  VelmoraError err = g_class_factory.CreateVfs(&track, url.c_str(), nullptr, flags, IDaxVfsIAPTrack::iid, io, nullptr);
  if (err) {
    Close();
    return HostPrint("nav open %s: %s (the track)\n", url.c_str(), HostErrorText(err).c_str());
  }
  m_track = static_cast<IDaxVfsIAPTrack*>(track);
  IDaxOptions* parameters = nullptr;
  err = DaxCreateOptions(&parameters);
  // From here each step runs only if the earlier ones succeeded, so the first error is the one
  // reported at the end.
  if (!err) err = DaxParseOptions(parameters, options.data(), options.size(), nullptr);
  io.events = m_sink;
  io.options = parameters;
  void* nav = nullptr;
  if (!err) err = g_class_factory.CreateInstanceOn(&nav, m_track, "DaxNavIAP", IDaxNav::iid, io, 0);
  // Drops the console's own reference whether or not the navigator was created.
  if (parameters) parameters->Release();
  if (!err) {
    // Stored before the renderer is set, so that Close releases the navigator if that call fails.
    m_nav = static_cast<IDaxNav*>(nav);
    err = m_nav->SetAudioRenderer(m_output);
  }
  if (!err) {
    // Both links must exist before InitThread, or the first events and an early end of stream
    // would find no output or navigator to go to.
    m_sink->Record(m_output);
    m_output->SignalTo(m_nav);
  }
  if (!err) err = m_nav->InitThread();
  if (err) {
    Close();
    return HostPrint("nav open %s: %s\n", url.c_str(), HostErrorText(err).c_str());
  }
  // Starts at 0 because the call's result is not checked; if it leaves the value alone, "track by
  // track" is printed.
  uint32_t media_type = 0;
  m_track->GetIAPMediaType(&media_type);
  HostPrint("nav open %s: %s, %s\n", url.c_str(), HostErrorText(DAX_OK).c_str(),
            media_type == 1 ? "now playing" : "track by track");
}

// Execute has made sure that words[1] exists. A branch needs the exact word count and numbers
// within range; otherwise nothing reaches the navigator and the arguments are reported as bad.
void NavConsole::Command(const std::vector<std::string>& words) {
  if (!m_nav) return HostPrint("nav %s: no navigator (nav open first)\n", words[1].c_str());
  const std::string& verb = words[1];
  long long a = 0, b = 0, c = 0;
  VelmoraError err;
  if (verb == "play" && words.size() == 2) {
    err = m_nav->Play();
  } else if (verb == "stop" && words.size() == 2) {
    err = m_nav->Stop();
  } else if (verb == "next" && words.size() == 2) {
    err = m_nav->NextTrack();
  } else if (verb == "prev" && words.size() == 2) {
    err = m_nav->PrevTrack();
  } else if (verb == "seek" && words.size() == 3 && iap_host_numbers::ParseChecked(words[2], &a, 0LL, 0xFFFFFFFFLL)) {
    VelmoraPosition position{a, VELMORA_POSITION_MS};
    err = m_nav->Seek(&position);
  } else if (verb == "speed" && words.size() == 3 &&
             iap_host_numbers::ParseChecked(words[2], &a, -1000000LL, 1000000LL)) {
    // The accepted range fits an int, so the cast loses nothing.
    err = m_nav->SetSpeed(static_cast<int>(a));
  } else if (verb == "key" && words.size() == 5 && iap_host_numbers::ParseChecked(words[2], &a, 0LL, 0xFFFFFFFFLL) &&
             iap_host_numbers::ParseChecked(words[3], &b, 0LL, 0xFFFFFFFFLL) &&
             iap_host_numbers::ParseChecked(words[4], &c, -2147483648LL, 2147483647LL)) {
    // Kind and key are checked only for fitting 32 bits, not for being known values, so unnamed
    // codes can be sent as well.
    err = m_nav->KeyUserEvent(static_cast<VELMORA_KEYEVENT>(a), static_cast<VELMORA_KEY>(b), static_cast<int>(c));
  } else if (verb == "status" && words.size() == 2) {
    DaxNavStatus status{};
    err = m_nav->GetStatus(&status);
    if (err) return HostPrint("nav status: %s\n", HostErrorText(err).c_str());
    // The largest signed 64-bit value marks a length that is not known; dividing it would print a
    // meaningless number of milliseconds.
    std::string duration = status.duration == 0x7FFFFFFFFFFFFFFFll
                               ? "an unknown length"
                               : std::to_string(status.duration / DAX_TIME_UNITS_PER_MS) + " ms";
    return HostPrint("nav status domain %u, cue %u, speed %d, position %lld ms of %s, puops 0x%x, error %d\n",
                     status.domain, status.cue, status.playspeed,
                     static_cast<long long>(status.position / DAX_TIME_UNITS_PER_MS), duration.c_str(), status.puops,
                     status.error);
  } else {
    return HostPrint("bad arguments for nav %s\n", verb.c_str());
  }
  // Echoes the whole command before its result, for example "nav seek 5000: " and the result text.
  std::string line = "nav";
  for (size_t i = 1; i < words.size(); ++i) line += " " + words[i];
  HostPrint("%s: %s\n", line.c_str(), HostErrorText(err).c_str());
}

// Works from any partly opened state, and when nothing is open, because each pointer is tested or
// may be null for delete. Clearing the pointers makes a second call harmless and lets Open run
// again.
void NavConsole::Close() {
  if (m_nav) {
    // Comes first: until the thread has ended it may still deliver samples and post events.
    m_nav->ExitThread();
    m_nav->Release();
    m_nav = nullptr;
  }
  if (m_track) {
    m_track->Release();
    m_track = nullptr;
  }
  // Detached before the delete, so the sink, which lives on, keeps no pointer to a destroyed
  // output.
  m_sink->Record(nullptr);
  delete m_output;
  m_output = nullptr;
}

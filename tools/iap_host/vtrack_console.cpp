/*
 * Runs the console's track commands against one IDaxVfsIAPTrack at a time. Execute checks the
 * words and hands over to Open, Read, Stop or Close, which run on the console's thread; Read
 * starts a second thread, ReadLoop, that copies the audio to a file. The two threads share m_track
 * and the m_stopping flag, so the track may only be released after the reader has been joined.
 * Enabling and disabling streaming answer through a response object, which VTrackStreaming turns
 * into a blocking call.
 */
#include "vtrack_console.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "DaxClassFactory.h"
#include "DaxMedia.h"
#include "IDaxIAPDevice.h"
#include "checked_number.h"
#include "host_print.h"
#include "iap_console.h"

namespace {

// States 0 to 4 index the table; 5 and above give UNKNOWN, so a value from the device never reads
// past its end.
const char* VTrackStateName(uint32_t state) {
  static const char* const kNames[] = {"STOPPED", "PLAYING", "FFW", "REW", "PAUSED"};
  return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "UNKNOWN";
}

// The outcome of EnableStreaming / DisableStreaming, waited for by the console.
class VTrackResponse final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError result) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting a promise twice throws, so m_done lets the first result through and drops later
    // ones.
    if (!m_done) m_result.set_value(result);
    m_done = true;
  }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
  /// The outcome, or 24 when none came within ten seconds.
  VelmoraError Wait() {
    // A promise gives out its future once, so Wait may be called once per response.
    std::future<VelmoraError> future = m_result.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return DAXERR_TIMEOUT;
    return future.get();
  }

 private:
  std::mutex m_mutex;
  bool m_done = false;
  std::promise<VelmoraError> m_result;
};

// Blocks the caller until the result arrives or Wait gives up. Each call makes a new response,
// since one carries a single result.
VelmoraError VTrackStreaming(IDaxVfsIAPTrack* track, bool enable) {
  DaxSharedRef<VTrackResponse> response;
  if (DaxSharedRef<VTrackResponse>::Make(&response) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  if (enable)
    track->EnableStreaming(DaxIAPResponseRef(response));
  else
    track->DisableStreaming(DaxIAPResponseRef(response));
  return response->Wait();
}

}  // namespace

VTrackConsole::~VTrackConsole() { Close(); }

void VTrackConsole::Execute(const std::vector<std::string>& words) {
  const std::string verb = words.size() > 1 ? words[1] : "";
  if (verb == "open" && (words.size() == 3 || words.size() == 4)) {
    // A remote track needs a non-zero flag word (its proxy keeps it as the
    // id of every request); 0x18 unless one is given.
    uint32_t flags = words[2].compare(0, 14, "ddpiaptrack://") == 0 ? 0x18 : 0;
    if (words.size() == 4 && !iap_host_numbers::ParseChecked(words[3], &flags))
      return HostPrint("vtrack open: %s is not a flag word\n", words[3].c_str());
    return Open(words[2], flags);
  }
  if (verb == "read" && (words.size() == 3 || words.size() == 4)) {
    // Stays 0 when no time is given, which ReadLoop takes as no limit.
    long long ms = 0;
    if (words.size() == 4 && !iap_host_numbers::ParseChecked(words[3], &ms, 1LL, 86400000LL))
      return HostPrint("vtrack read: %s is not a number of milliseconds\n", words[3].c_str());
    return Read(words[2], ms);
  }
  if (verb == "stop" && words.size() == 2) return Stop();
  if (verb == "close" && words.size() == 2) return Close();
  HostPrint("usage: vtrack open <iaptrack url> [flags] | vtrack read <file> [ms] | vtrack stop | vtrack close\n");
}

void VTrackConsole::Open(const std::string& url, uint32_t flags) {
  if (m_track) return HostPrint("vtrack open: a track is open (vtrack close first)\n");
  void* out = nullptr;
  DaxClassIO io = {};
  VelmoraError err = g_class_factory.CreateVfs(&out, url.c_str(), nullptr, flags, IDaxVfsIAPTrack::iid, io, nullptr);
  if (err) return HostPrint("vtrack open %s: %s\n", url.c_str(), HostErrorText(err).c_str());
  m_track = static_cast<IDaxVfsIAPTrack*>(out);
  uint32_t media_type = 0;
  m_track->GetIAPMediaType(&media_type);
  uint32_t device_type = 0;
  std::string device_url;
  // Current hands over a reference that is released below; with no device the type prints as 0.
  IDaxIAPDevice* device = m_devices->Current(&device_url, nullptr);
  if (device) {
    device->GetType(&device_type);
    device->Release();
  }
  // The mask keeps the top six bits of the device type: 0x0C000123 would print as 0x0C000000.
  HostPrint("vtrack open %s: %s, media type %u, device type 0x%08X\n", url.c_str(), HostErrorText(DAX_OK).c_str(),
            media_type, device_type & 0xFC000000u);
}

void VTrackConsole::Read(const std::string& path, long long ms) {
  if (!m_track) return HostPrint("vtrack read: no track (vtrack open first)\n");
  // A reader that ended by itself, say at its time limit, is still joinable, so another read needs
  // a stop first.
  if (m_reader.joinable()) return HostPrint("vtrack read: reading already (vtrack stop first)\n");
  // The file is created or emptied before the track is touched, so a failed attach still leaves it
  // empty.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return HostPrint("vtrack read %s: cannot open the file (%s)\n", path.c_str(), strerror(errno));
  VelmoraError err = m_track->AttachTrack();
  HostPrint("vtrack read: attach %s\n", HostErrorText(err).c_str());
  // Each step runs only if the one before succeeded, and the first failure ends the command
  // without a reader.
  if (!err) {
    err = VTrackStreaming(m_track, true);
    HostPrint("vtrack read: streaming %s\n", HostErrorText(err).c_str());
  }
  if (!err) {
    err = m_track->ChangeDevicePlayback(true);
    HostPrint("vtrack read: playback %s\n", HostErrorText(err).c_str());
  }
  if (err) {
    close(fd);
    return;
  }
  // Cleared before the thread starts; left set by an earlier stop, it would end the new loop at
  // once.
  m_stopping = false;
  // From here the descriptor belongs to ReadLoop, which closes it.
  m_reader = std::thread(&VTrackConsole::ReadLoop, this, fd, ms);
}

void VTrackConsole::ReadLoop(int fd, long long ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<uint8_t> buffer(16384);
  unsigned long long total = 0;
  bool need_format = true;
  VelmoraError end = DAX_OK;
  // The flag and the deadline are tested only between track calls, so a read that blocks can
  // overrun ms.
  while (!m_stopping && (ms == 0 || std::chrono::steady_clock::now() < until)) {
    m_track->CheckUpdateTimeout();
    VelmoraError err;
    if (need_format) {
      DaxMedia media;
      err = m_track->ReadFormat(&media);
      if (!err) {
        const VelmoraMediaType* type = media.GetMediaType();
        HostPrint("vtrack read: format %u Hz %u ch %u bit at byte %llu\n", type->sample_rate, type->channels,
                  type->bits_per_sample, total);
        need_format = false;
        continue;
      }
    } else {
      size_t got = 0;
      err = m_track->Read(buffer.data(), buffer.size(), &got);
      // Bytes that come with an error code are still written and counted before the code is
      // handled. After a full 16384 and then 4096 with code 106, total is 20480, and the next
      // format line reports that byte.
      if (got && write(fd, buffer.data(), got) != static_cast<ssize_t>(got)) {
        HostPrint("vtrack read: cannot write the file (%s)\n", strerror(errno));
        break;
      }
      total += got;
      if (!err) continue;
    }
    HostPrint("vtrack read: %s at byte %llu\n", HostErrorText(err).c_str(), total);
    if (err == DAXERR_NOT_AVAILABLE) {
      DaxIAPPlayStatus status;
      if (m_track->ReadPlayStatus(&status) == DAX_OK)
        HostPrint("vtrack read: play status %s %u/%u, id %llu\n", VTrackStateName(status.state), status.position_ms,
                  status.track_length_ms, static_cast<unsigned long long>(status.track_id));
      IDaxPool* pool = nullptr;
      if (m_track->ReadPool(&pool) == DAX_OK) {
        uint32_t items = 0;
        pool->GetItemCount(&items);
        HostPrint("vtrack read: metadata, %u items\n", items);
        pool->Release();
      }
    } else if (err == 106) {
      // Code 106 sends the next pass back to ReadFormat before more audio is read.
      need_format = true;
    } else if (err == DAXERR_DISCONTINUITY || err == DAXERR_UNBLOCKED) {
      // A gap in the stream, or our own stop: read on (the loop ends on a stop).
    } else {
      end = err;
      break;
    }
  }
  close(fd);
  HostPrint("vtrack read: ended after %llu bytes (%s)\n", total, HostErrorText(end).c_str());
}

void VTrackConsole::Stop() {
  if (!m_track) return HostPrint("vtrack stop: no track\n");
  if (m_reader.joinable()) {
    // Set before Unblock, so that a read woken by it finds the flag and the loop ends instead of
    // reading again.
    m_stopping = true;
    m_track->Unblock();
    // Joined before playback, streaming and the attachment are undone, so the reader makes no
    // track call during those steps.
    m_reader.join();
  }
  HostPrint("vtrack stop: playback %s\n", HostErrorText(m_track->ChangeDevicePlayback(false)).c_str());
  HostPrint("vtrack stop: streaming %s\n", HostErrorText(VTrackStreaming(m_track, false)).c_str());
  HostPrint("vtrack stop: detach %s\n", HostErrorText(m_track->DetachTrack()).c_str());
}

// Does nothing without a track, so the destructor can follow an explicit close. Stop comes before
// Release because it joins the thread that uses m_track; destroying a thread that is still
// joinable would terminate the process.
void VTrackConsole::Close() {
  if (!m_track) return;
  Stop();
  m_track->Release();
  m_track = nullptr;
  HostPrint("vtrack close: %s\n", HostErrorText(DAX_OK).c_str());
}

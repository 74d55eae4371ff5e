/*
 * Runs the "track" command lines against a map of numbered entries, each pairing a file-writing
 * track with the device it is attached to. Execute parses the line, finds the entry and hands it
 * to one handler. An entry moves from new to attached to streaming, and Delete undoes those steps
 * in reverse. Enable and disable only start a request here; their results are printed by a
 * response object when the device completes it. Entries own plain counted references, so the
 * handlers pair each one taken with a Release.
 */
#include "track_console.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "IDaxIAPDevice.h"
#include "checked_number.h"
#include "file_track.h"
#include "host_print.h"
#include "iap_console.h"

namespace {

// Completion of EnableStreaming or DisableStreaming: "track <verb> <n>: <code>".
class TrackResponse final : public DaxIAPResponse {
 public:
  TrackResponse(const char* verb, int number) : m_verb(verb), m_number(number) {}
  void OperationResult(VelmoraError result) override {
    HostPrint("track %s %d: %s\n", m_verb, m_number, HostErrorText(result).c_str());
  }
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }

 private:
  // Only the pointer is stored, so the verb must outlive the response; the callers pass string
  // literals.
  const char* m_verb;
  int m_number;
};

DaxIAPResponseRef ResponseFor(const char* verb, int number) {
  DaxSharedRef<TrackResponse> response;
  if (DaxSharedRef<TrackResponse>::Make(&response, verb, number) != DAX_OK) {
    HostPrint("track %s %d: no memory\n", verb, number);
  }
  return DaxIAPResponseRef(response);
}

}  // namespace

TrackConsole::~TrackConsole() {
  // Delete leaves the map itself untouched, so the loop's iterators stay valid; the entries go
  // afterwards in one step.
  for (auto& track : m_tracks) Delete(track.first, track.second);
  m_tracks.clear();
}

void TrackConsole::Execute(const std::vector<std::string>& words) {
  const std::string verb = words.size() > 1 ? words[1] : "";
  // Tested before the word count because it takes no further word.
  if (verb == "ls") return List();
  if (words.size() < 3) {
    return HostPrint(
        "usage: track new <file> | track attach|enable|disable|detach|delete <n> | track artwork <n> <file> | "
        "track ls\n");
  }
  // Handled before the number lookup, since words[2] is a path here and not a track number.
  if (verb == "new") return New(words[2]);
  int number = 0;
  // Text that does not parse as a number ends like an unknown number: both give end() and the same
  // message.
  auto it = iap_host_numbers::ParseChecked(words[2], &number) ? m_tracks.find(number) : m_tracks.end();
  if (it == m_tracks.end()) return HostPrint("track %s: no such track\n", words[2].c_str());
  if (verb == "attach") {
    Attach(it->first, it->second);
  } else if (verb == "enable") {
    Enable(it->first, it->second);
  } else if (verb == "disable") {
    Disable(it->first, it->second);
  } else if (verb == "detach") {
    Detach(it->first, it->second);
  } else if (verb == "artwork" && words.size() > 3) {
    Artwork(it->first, it->second, words[3]);
  } else if (verb == "delete") {
    Delete(it->first, it->second);
    // Erased only after Delete returns, because Delete works on a reference into this map node.
    // The entry must not stay, as its track is null by then and List would dereference it.
    m_tracks.erase(it);
  } else {
    HostPrint("unknown track command %s (help lists them)\n", verb.c_str());
  }
}

void TrackConsole::Artwork(int number, Entry& entry, const std::string& path) {
  std::vector<uint8_t> image;
  // Fetched before the file is opened, so a track without an image leaves an existing file at that
  // path untouched.
  if (entry.track->LastImage(&image) != DAX_OK) {
    return HostPrint("track artwork %d: the last pool had no image\n", number);
  }
  FILE* file = fopen(path.c_str(), "wb");
  bool written = file && fwrite(image.data(), 1, image.size(), file) == image.size();
  // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
  // write.
  if (file && fclose(file) != 0) written = false;
  if (!written) return HostPrint("track artwork %d: cannot write %s (%s)\n", number, path.c_str(), strerror(errno));
  HostPrint("track artwork %d: %zu bytes to %s\n", number, image.size(), path.c_str());
}

void TrackConsole::New(const std::string& path) {
  FileTrack* track = nullptr;
  std::string why;
  int number = m_next;
  if (FileTrack::Make(number, path, &track, &why) != DAX_OK) {
    return HostPrint("track new %s: cannot open the file (%s)\n", path.c_str(), why.c_str());
  }
  // Advanced only on success and never set back: if the first file fails to open, the next track
  // is still 1; after deleting 1, the next is 2.
  ++m_next;
  m_tracks[number] = Entry{track, nullptr, false};
  HostPrint("track new %s: %s -> %d\n", path.c_str(), HostErrorText(DAX_OK).c_str(), number);
}

void TrackConsole::Attach(int number, Entry& entry) {
  if (entry.device) return HostPrint("track attach %d: already attached\n", number);
  std::string url;
  IDaxIAPDevice* device = m_devices->Current(&url, nullptr);
  if (!device) return HostPrint("no device\n");
  VelmoraError result = device->AttachPlayer(entry.track);
  HostPrint("track attach %d: %s\n", number, HostErrorText(result).c_str());
  if (result == DAX_OK) {
    entry.device = device;  // keeps the reference for the detach
  } else {
    device->Release();
  }
}

void TrackConsole::Enable(int number, Entry& entry) {
  if (!entry.device) return HostPrint("track enable %d: not attached\n", number);
  // Marked before the answer: the delete then asks for the stop even when
  // the start completes later.
  entry.streaming = true;
  m_responses.push_back(ResponseFor("enable", number));
  entry.device->EnableStreaming(entry.track, m_responses.back());
}

void TrackConsole::Disable(int number, Entry& entry) {
  if (!entry.device) return HostPrint("track disable %d: not attached\n", number);
  // Cleared without waiting for the answer, so a later Delete does not ask for the stop a second
  // time.
  entry.streaming = false;
  m_responses.push_back(ResponseFor("disable", number));
  entry.device->DisableStreaming(entry.track, m_responses.back());
}

void TrackConsole::Detach(int number, Entry& entry) {
  if (!entry.device) return HostPrint("track detach %d: not attached\n", number);
  VelmoraError result = entry.device->DetachPlayer(entry.track);
  HostPrint("track detach %d: %s\n", number, HostErrorText(result).c_str());
  // Whatever the answer, the device's reader no longer lists the track:
  // detached now, or gone with the connection it belonged to.
  entry.device->Release();
  // A null device lets the track be attached again. The streaming flag is cleared with it, which
  // keeps the rule that a streaming entry has a device.
  entry.device = nullptr;
  entry.streaming = false;
}

void TrackConsole::Delete(int number, Entry& entry) {
  // The stop must come before the detach: Disable needs entry.device, which Detach sets to null.
  if (entry.streaming) Disable(number, entry);
  if (entry.device) Detach(number, entry);
  entry.track->Release();
  entry.track = nullptr;
  HostPrint("track delete %d: %s\n", number, HostErrorText(DAX_OK).c_str());
}

void TrackConsole::List() {
  HostPrint("track ls: %zu tracks\n", m_tracks.size());
  for (auto& track : m_tracks) {
    const Entry& entry = track.second;
    HostPrint("  %d %s: %s, %s, %llu bytes, %u Hz\n", track.first, entry.track->Path().c_str(),
              entry.device ? "attached" : "not attached", entry.streaming ? "streaming" : "not streaming",
              static_cast<unsigned long long>(entry.track->Bytes()), entry.track->SampleRate());
  }
}

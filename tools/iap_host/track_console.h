#ifndef IAP_HOST_TRACK_CONSOLE_H
#define IAP_HOST_TRACK_CONSOLE_H

// The "track" commands of iap_host: tracks that write the device's audio to
// files (file_track.h), attached to the device as players and streaming:
//   track new <file>        a track writing to file; prints its number
//   track attach <n>        AttachPlayer on the device of the port opened last
//   track enable <n>        EnableStreaming (printed when it completes)
//   track disable <n>       DisableStreaming
//   track detach <n>        DetachPlayer
//   track delete <n>        disables, detaches and closes the file
//   track ls                every track with its state and byte count

#include <map>
#include <mutex>
#include <string>
#include <vector>

class FileTrack;
class IConsoleDevices;
class IDaxIAPDevice;

class TrackConsole {
 public:
  explicit TrackConsole(IConsoleDevices* devices) : m_devices(devices) {}
  /// Deletes every track as "track delete" does, so that no device keeps a
  /// track that is gone.
  ~TrackConsole();
  TrackConsole(const TrackConsole&) = delete;
  TrackConsole& operator=(const TrackConsole&) = delete;

  /// Carries out one "track ..." command line (words[0] is "track"); called
  /// on the console's thread only.
  void Execute(const std::vector<std::string>& words);

 private:
  struct Entry {
    FileTrack* track;             // one reference
    IDaxIAPDevice* device;        // the device it is attached to (one reference), or null
    bool streaming;               // EnableStreaming was asked and not yet undone
  };

  void New(const std::string& path);
  void Attach(int number, Entry& entry);
  void Enable(int number, Entry& entry);
  void Disable(int number, Entry& entry);
  void Detach(int number, Entry& entry);
  void Delete(int number, Entry& entry);
  void Artwork(int number, Entry& entry, const std::string& path);
  void List();

  IConsoleDevices* m_devices;
  std::map<int, Entry> m_tracks;  // by number; only the console's thread uses it
  // The responses of enable and disable, kept: a device that completes
  // them later holds only weak references (console thread only).
  std::vector<DaxIAPResponseRef> m_responses;
  int m_next = 1;
};

#endif  // IAP_HOST_TRACK_CONSOLE_H

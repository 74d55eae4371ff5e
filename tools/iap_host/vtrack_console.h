#ifndef IAP_HOST_VTRACK_CONSOLE_H
#define IAP_HOST_VTRACK_CONSOLE_H

// The "vtrack" commands of iap_host: the plug-in's own track object
// ("iaptrack" URL, made through the engine's class factory), driven as the
// navigator drives it:
//   vtrack open <iaptrack url> [flags]  makes it (ddpiaptrack: flags 0x18 unless
//                                given); prints its media and device type
//   vtrack read <file> [ms]      attaches, enables streaming, starts the
//                                device's playback and reads the audio into
//                                file on a thread of its own, printing every
//                                read code and what it collected (format,
//                                play status, metadata); with ms it stops
//                                reading after that long
//   vtrack stop                  ends the reading: stops playback and
//                                streaming and detaches
//   vtrack close                 stops and releases the track

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IDaxVfsIAPTrack;
class IConsoleDevices;

class VTrackConsole {
 public:
  explicit VTrackConsole(IConsoleDevices* devices) : m_devices(devices) {}
  /// Closes the track, as "vtrack close" does.
  ~VTrackConsole();
  VTrackConsole(const VTrackConsole&) = delete;
  VTrackConsole& operator=(const VTrackConsole&) = delete;

  /// Carries out one "vtrack ..." command line; the console's thread only.
  void Execute(const std::vector<std::string>& words);

 private:
  void Open(const std::string& url, uint32_t flags);
  void Read(const std::string& path, long long ms);
  void Stop();
  void Close();
  void ReadLoop(int fd, long long ms);

  IConsoleDevices* m_devices;
  IDaxVfsIAPTrack* m_track = nullptr;  // one reference, or null
  std::thread m_reader;                // runs while a read is under way
  std::atomic<bool> m_stopping{false};
};

#endif  // IAP_HOST_VTRACK_CONSOLE_H

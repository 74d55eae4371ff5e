#ifndef IAP_HOST_IAP_CONSOLE_H
#define IAP_HOST_IAP_CONSOLE_H

// The commands a user types into iap_host, one per line on standard input
// ("help" lists them): any device operation by name, External Accessory
// sessions, the device root's listing, "iapneap" data ports, tracks that
// write the device's audio to files (track_console.h). Every command
// prints its result; operations that complete later print their completion
// when it arrives.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IDaxIAPDevice.h"
#include "folder_console.h"
#include "library_client.h"
#include "printing_clients.h"
#include "sdk_console.h"
#include "track_console.h"
#include "vdev_console.h"
#include "nav_console.h"
#include "vtrack_console.h"

/// What the console acts on: the device of the port opened last (with a
/// reference the caller releases), its URL and its feature clients.
class IConsoleDevices {
 public:
  virtual ~IConsoleDevices() {}
  /// Null while no port is open.
  virtual IDaxIAPDevice* Current(std::string* url, PrintingClients** clients) = 0;
  /// Identifies the connection of that port again (its URL in url).
  virtual VelmoraError Reopen(std::string* url) = 0;
};

class IapConsole {
 public:
  /// Reads commands on its own thread until Stop.
  explicit IapConsole(IConsoleDevices* devices);
  /// Waits for the command under way and lets go of the data ports.
  ~IapConsole();
  IapConsole(const IapConsole&) = delete;
  IapConsole& operator=(const IapConsole&) = delete;

  /// Carries out one command line (also used by the reading thread).
  void Execute(const std::string& line);
  /// Reads no further command. A command under way (a read that waits for
  /// data) goes on until the device's close or end releases it.
  void Stop() { m_stop = true; }

 private:
  struct Call;
  using Operation = std::function<void(Call&)>;

  void Read();
  void Help();
  void CallOperation(const std::vector<std::string>& words);
  void DataPortCommand(const std::vector<std::string>& words);
  void EapCommand(const std::vector<std::string>& words);
  void EventsCommand(const std::vector<std::string>& words);
  void List(const std::vector<std::string>& words);
  /// The listing's MMID list, decoded, as an indented line ("" without one).
  static std::string MmidsLine(IDaxPool* listing);
  static std::map<std::string, Operation> Operations();

  IConsoleDevices* m_devices;
  std::map<std::string, Operation> m_operations;
  std::mutex m_mutex;  // guards m_dataports and m_next_port
  std::map<int, IDaxDataPort*> m_dataports;
  int m_next_port = 1;
  TrackConsole m_tracks;
  VTrackConsole m_vtrack;
  NavConsole m_nav;
  FolderConsole m_folders;
  VdevConsole m_vdev;
  LibraryConsole m_library;
  SdkConsole m_sdk;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

#endif  // IAP_HOST_IAP_CONSOLE_H

#ifndef IAP_HOST_VDEV_CONSOLE_H
#define IAP_HOST_VDEV_CONSOLE_H

// The "vdev" commands of iap_host: the plug-in's device view ("iapdevice"
// URL, made through the engine's class factory), used as the engine's SDK
// uses it:
//   vdev open <iapdevice url> [flags]  makes the view (flags as the
//                                      creation request's, 0x4000 makes its
//                                      release disconnect the device);
//                                      prints the device's type word; a
//                                      "ddpiapdevice" URL makes the remote
//                                      proxy (flags 0x18 unless given)
//   vdev openiap [lifecycle]           OpenIAP without feature clients (the
//                                      host's port holds the device's
//                                      callbacks; lifecycle: as the
//                                      connection's owner), on a thread of its
//                                      own: the open waits for the device; its
//                                      result is printed when it ends
//   vdev <Operation> [arguments]       any operation of the view by name
//                                      ("vdev list" lists them), arguments as
//                                      "call" takes them
//   vdev closeiap                      CloseIAP
//   vdev release                       lets the view go
// Every command prints "vdev <command>: <code>".

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "printing_clients.h"

class IDaxVfsIAPDevice;

class VdevConsole {
 public:
  VdevConsole();
  /// Releases the view, as "vdev release" does.
  ~VdevConsole();
  VdevConsole(const VdevConsole&) = delete;
  VdevConsole& operator=(const VdevConsole&) = delete;

  /// Carries out one "vdev ..." command line; the console's thread only.
  void Execute(const std::vector<std::string>& words);

  struct Call;
  using Operation = std::function<void(Call&)>;

 private:
  void Open(const std::vector<std::string>& words);
  void OpenIAP(const std::vector<std::string>& words);
  void CloseIAP();
  void Release();
  void JoinOpen();

  std::map<std::string, Operation> m_operations;
  IDaxVfsIAPDevice* m_view = nullptr;  // one reference, or null
  PrintingClients m_clients;           // the EAP sessions' and media library's client
  std::thread m_open;                  // an OpenIAP under way or ended
  std::atomic<bool> m_opening{false};  // m_open is still opening (its result not yet due)
};

#endif  // IAP_HOST_VDEV_CONSOLE_H

// The service's one receive loop on the kernel IPC driver: a frame for the
// service's own id (0x1000000), without process manager, that routes every
// packet by its sender to the object handling that peer.
#pragma once

#include <frame/frame.h>

class MLCoreManager;
class MLHMIBaseService;
class MlIPCDCManager;
class MlIPCBluetooth;
class MlIPCNetwork;
class MlIPCDiag;
class MlIPCCan;
class MlYOM;

class MirrorLinkIPCService : public frame::Frame {
 public:
  static constexpr unsigned long kOwnId = 0x1000000UL;
  static constexpr unsigned long kShmNotification = 0;
  static constexpr unsigned long kBluetooth = 0x100UL;
  static constexpr unsigned long kDCManager = 0x1000UL;
  static constexpr unsigned long kHmi = 0x10000000000UL;
  static constexpr unsigned long kCan = 0x200000000000000UL;
  static constexpr unsigned long kDiag = 0x800000000000000UL;

  explicit MirrorLinkIPCService(unsigned long id);
  ~MirrorLinkIPCService() override;

  // Hands the endpoint and `core` to the peers; before this call packets
  // reach no peer.
  void create_service_module(MLCoreManager* core);
  // Takes the endpoint back from the peers: waits for a send in progress
  // through it, and later sends are refused. Called before the endpoint is
  // freed, since other threads live on until the process ends.
  void close_endpoint();
  // Called on the loop thread for every packet; `data` is valid until it
  // returns.
  int event_handler(unsigned long src, unsigned int len, char* data) override;

 private:
  // Sets every peer's pointer to the endpoint, as the endpoint gate's owner.
  void hand_out_endpoint(kipc::Interface* endpoint);

  MLHMIBaseService* m_hmi = nullptr;
  MlIPCDCManager* m_dcm = nullptr;
  MlIPCBluetooth* m_bt = nullptr;
  MlIPCNetwork* m_network = nullptr;
  MlIPCDiag* m_diag = nullptr;
  MlIPCCan* m_can = nullptr;
  MlYOM* m_yom = nullptr;
};

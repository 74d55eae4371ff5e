// The device-connection manager peer over kernel IPC (0x1000; results to
// 0x1100). This build carries only what the connection road calls: senders
// write their first trace line and send nothing, receivers log the packet.
#pragma once

#include <kipc/interface.h>

class MLCoreManager;

namespace dcm {
// The device-connection manager's connect request (message 3000).
struct Request_Solvarin {
  char uniqueDCManagerID[16];
  char interfaceName[32];
  char ipAddress[48];
};
}  // namespace dcm

class MlIPCDCManager {
 public:
  static MlIPCDCManager* getInstance();
  void receive_message(char* data, unsigned int len);
  // The last connect request, null before the first.
  dcm::Request_Solvarin* getConnectMsg();
  void notifyMLReadyToConnect();
  void notifyMLConnected(bool result);
  void notifyMLDisConnected();
  void sendBTMACAddress(char const* mac);

  static kipc::Interface* m_process_if;
  static MLCoreManager* m_ml_engine_if;

 private:
  MlIPCDCManager();
  dcm::Request_Solvarin* m_connectMsg = nullptr;
};

// The network manager peer over kernel IPC: switches the IPv4 address of the
// phone's link on and off (18-byte messages to 0x4000000, no id prefix).
// Called from the kernel IPC loop thread and the core's listener threads.
#pragma once

#include <kipc/interface.h>

class MLCoreManager;

class MlIPCNetwork {
 public:
  static constexpr unsigned long kNetworkManager = 0x4000000UL;
  static constexpr unsigned int kMessageSize = 18;

  static MlIPCNetwork* getInstance();
  virtual ~MlIPCNetwork();

  // `addr` is the IPv4 address as its 4 raw bytes (network order), `len` 4.
  void sendNetworkMLIPEnable(char* addr, int len);
  void sendNetworkMLIPDisable(char* addr, int len);
  // Sends the bytes as they are; a logged no-op without endpoint.
  void send_message(unsigned long dst, char* data, unsigned int len);
  // No packets are routed to this peer; logs only.
  void receive_message(char* data, unsigned int len);

  static kipc::Interface* m_process_if;

 private:
  MlIPCNetwork();
  void sendAddressMessage(bool enable, const char* addr, int len);
};

// The Bluetooth peer over kernel IPC (0x100). This build carries only what the
// connection road calls: senders write their first trace line and send
// nothing, receivers log the packet.
#pragma once

#include <kipc/interface.h>

class MLCoreManager;

class MlIPCBluetooth {
 public:
  static MlIPCBluetooth* getInstance();
  void receive_message(char* data, unsigned int len);
  static kipc::Interface* m_process_if;
  static MLCoreManager* m_ml_engine_if;
};

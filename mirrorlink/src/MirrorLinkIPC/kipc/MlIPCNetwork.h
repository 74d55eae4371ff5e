// The network manager peer over kernel IPC (address messages to 0x4000000). This build carries only what the
// connection road calls: senders write their first trace line and send
// nothing, receivers log the packet.
#pragma once

#include <kipc/interface.h>

class MLCoreManager;

class MlIPCNetwork {
 public:
  static MlIPCNetwork* getInstance();
  static kipc::Interface* m_process_if;
};

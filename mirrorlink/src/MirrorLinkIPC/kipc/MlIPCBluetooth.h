// The Bluetooth peer over kernel IPC (0x100): the phone's Bluetooth
// connection state and the hands-free call state. Packets arrive on the
// kernel IPC loop thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <kipc/interface.h>

class MLCoreManager;

// Body of message 2106.
struct Indicate_ML_BT_Status {
  uint32_t serviceType;
  uint32_t deviceStatus;
};

class MlIPCBluetooth {
 public:
  static constexpr unsigned int kHfpEntryBytes = 7;

  static MlIPCBluetooth* getInstance();
  virtual ~MlIPCBluetooth();

  // A packet of the Bluetooth service; bodies shorter than their id needs
  // are refused with a line.
  void receive_message(char* data, unsigned int len);
  void receiveMlBTConnectStatus(Indicate_ML_BT_Status status);
  // The id-prefixed form to the Bluetooth service; not used by the service.
  void send_message(unsigned long dst, char* data, unsigned int len, int id);
  void resetBTCallStatus() { m_isCallFree = false; }
  bool getBTCallStatus() { return m_isCallFree; }

  static kipc::Interface* m_process_if;
  static MLCoreManager* m_ml_engine_if;

 private:
  MlIPCBluetooth();
  void handleHandsFree(const unsigned char* body, unsigned int len);

  std::atomic<bool> m_isCallFree{true};
};

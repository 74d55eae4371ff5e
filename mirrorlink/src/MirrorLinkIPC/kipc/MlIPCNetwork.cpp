/*
 * Builds fixed-size address messages for the network manager and sends them over kernel IPC. The
 * enable and disable calls differ only in one flag byte; both go through sendAddressMessage and
 * then send_message, which drops the message if no endpoint is set.
 */
#include "MlIPCNetwork.h"

#include <cstring>

#include "MLLog.h"
#include "MlUtils.h"

kipc::Interface* MlIPCNetwork::m_process_if = nullptr;

MlIPCNetwork::MlIPCNetwork() { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCNetwork] %s", "MlIPCNetwork"); }

MlIPCNetwork::~MlIPCNetwork() { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCNetwork] %s", "~MlIPCNetwork"); }

MlIPCNetwork* MlIPCNetwork::getInstance() {
  static MlIPCNetwork* instance = new MlIPCNetwork();
  return instance;
}

void MlIPCNetwork::sendNetworkMLIPEnable(char* addr, int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCNetwork] %s", "sendNetworkMLIPEnable");
  sendAddressMessage(true, addr, len);
}

void MlIPCNetwork::sendNetworkMLIPDisable(char* addr, int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCNetwork] %s", "sendNetworkMLIPDisable");
  sendAddressMessage(false, addr, len);
}

// Offsets are fixed: flag at 1, link name from 4, address from 14 to 17, the last byte of the 18.
// Bytes not set here stay zero, and a null or short address leaves its field zero while the
// message is still sent.
void MlIPCNetwork::sendAddressMessage(bool enable, const char* addr, int len) {
  char message[kMessageSize] = {};
  message[0] = static_cast<char>(0xF3);
  message[1] = enable ? 1 : 0;
  message[2] = 0;
  message[3] = 5;
  // The network manager knows the phone's link by this name whatever
  // interface the phone uses.
  std::memcpy(message + 4, "usb0", 4);
  if (addr != nullptr && len >= 4) std::memcpy(message + 14, addr, 4);
  send_message(kNetworkManager, message, kMessageSize);
}

void MlIPCNetwork::send_message(unsigned long dst, char* data, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCNetwork] %s", "send_message");
  // Taken before the endpoint is tested and held until return, so the test and the send both
  // happen within the gate's scope.
  MlUtils::EndpointGate gate(MlUtils::EndpointGate::kSender);
  if (m_process_if == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCNetwork] m_process_if == NULL . Can't send pkt");
    return;
  }
  // send_pkt takes the length before the data, the reverse of this method's own parameter order.
  m_process_if->send_pkt(dst, len, data);
}

void MlIPCNetwork::receive_message(char*, unsigned int) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCNetwork] %s", "receive_message");
}

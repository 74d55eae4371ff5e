/*
 * Decodes packets of the Bluetooth service and turns them into core calls and a call-free flag.
 * receive_message splits off the leading 4-byte id and dispatches on it: id 1 updates m_isCallFree
 * and may switch voice command off, id 2106 passes the connection status to the core, and the
 * other known ids are only logged. The flag is atomic, so it can be read from outside the loop
 * thread without a lock.
 */
#include "MlIPCBluetooth.h"

#include <cstring>

#include "MLCoreManager.h"
#include "MLLog.h"
#include "MlUtils.h"

kipc::Interface* MlIPCBluetooth::m_process_if = nullptr;
MLCoreManager* MlIPCBluetooth::m_ml_engine_if = nullptr;

namespace {

// Falls back to the singleton as long as create_service_module has not set the static pointer.
MLCoreManager* BluetoothCore() {
  return MlIPCBluetooth::m_ml_engine_if != nullptr ? MlIPCBluetooth::m_ml_engine_if : MLCoreManager::getInstance();
}

}  // namespace

MlIPCBluetooth::MlIPCBluetooth() { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] %s", "MlIPCBluetooth"); }

MlIPCBluetooth::~MlIPCBluetooth() { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] %s", "~MlIPCBluetooth"); }

MlIPCBluetooth* MlIPCBluetooth::getInstance() {
  // The instance is never deleted, so threads that outlive the service can still use it.
  static MlIPCBluetooth* instance = new MlIPCBluetooth();
  return instance;
}

void MlIPCBluetooth::receive_message(char* data, unsigned int len) {
  ML_LOG(ML_LOG_DETAIL, "[ML#][IPCBT] %s", "receive_message");
  if (data == nullptr || len < 4) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCBT] message of %u bytes has no interfaceId", len);
    return;
  }
  uint32_t id = 0;
  // Copied rather than cast, since the packet buffer need not be aligned for a 32-bit read.
  std::memcpy(&id, data, 4);
  const auto* body = reinterpret_cast<const unsigned char*>(data + 4);
  unsigned int bodyLen = len - 4;
  switch (id) {
    case 0:
      ML_LOG(ML_LOG_ERROR, "[ML#][IPCBT] InterfaceId is Null");
      return;
    case 1:
      handleHandsFree(body, bodyLen);
      break;
    case 2106:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] eSERVICE_INDICATE_BT_RESPONSE_CONNECT_DEVICE");
      // The body needs 8 bytes, so the packet needs 12. Longer bodies pass and their extra bytes
      // are ignored.
      if (bodyLen < sizeof(Indicate_ML_BT_Status)) {
        ML_LOG(ML_LOG_ERROR, "[ML#][IPCBT] interfaceId = %d refused: body of %u bytes is shorter than its %u-byte layout",
               2106, bodyLen, static_cast<unsigned int>(sizeof(Indicate_ML_BT_Status)));
      } else {
        Indicate_ML_BT_Status status;
        std::memcpy(&status, body, sizeof status);
        receiveMlBTConnectStatus(status);
      }
      break;
    case 2108:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] eSERVICE_INDICATE_BT_RESPONSE_DISCONNECT_DEVICE");
      break;
    case 2111:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] eSERVICE_INDICATE_BT_RESPONSE_GET_HEAD_ADDRESS");
      break;
    case 2112:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] eSERVICE_INDICATE_BT_RESPONSE_REMOVE_DEVICE");
      break;
    case 2113:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] eSERVICE_INDICATE_BT_TRUST_DEVICE");
      break;
    default:
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPCBT] Not handled Interface Id from BT");
      break;
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] bt interfaceID = %d", static_cast<int>(id));
}

// The body is a count byte followed by 7-byte entries. An empty body is refused and leaves the
// earlier call state in place.
void MlIPCBluetooth::handleHandsFree(const unsigned char* body, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] eSERVICETYPE_TELEPHONY_HFP");
  if (len < 1) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCBT] interfaceId = %d refused: body of %u bytes is shorter than its %u-byte layout", 1,
           len, 1u);
    return;
  }
  unsigned int count = body[0];
  // Counts whole entries only: a 15-byte body holds (15 - 1) / 7 = 2, so a count byte of 3 is cut
  // to 2 and the loop stays inside the body.
  unsigned int present = (len - 1) / kHfpEntryBytes;
  if (present < count) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCBT] HFP names %u entries, the body holds %u: the others are not read", count,
           present);
    count = present;
  }
  bool callFree = true;
  for (unsigned int i = 0; i < count; ++i) {
    // One entry with 0 in its byte 6 makes the whole result false, and later entries cannot set it
    // back. For i = 1 the index is 1 + 7 + 6 = 14. With no entries the result stays true.
    if (body[1 + i * kHfpEntryBytes + 6] == 0) callFree = false;
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] HFP : %d, callStatus : %d", static_cast<int>(i), callFree ? 1 : 0);
  }
  m_isCallFree = callFree;
  // The disable request goes out only while voice command is enabled, so repeated call packets do
  // not repeat it once it is off.
  if (!callFree && BluetoothCore()->getVcEnabled()) BluetoothCore()->actVoiceCommandDisableReq();
}

void MlIPCBluetooth::receiveMlBTConnectStatus(Indicate_ML_BT_Status status) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCBT] serviceType = %d, deviceStatus = %d", static_cast<int>(status.serviceType),
         static_cast<int>(status.deviceStatus));
  BluetoothCore()->setBTConnectStatus(static_cast<int>(status.serviceType), static_cast<int>(status.deviceStatus));
}

void MlIPCBluetooth::send_message(unsigned long dst, char* data, unsigned int len, int id) {
  // Held across both the null check and the send, so close_endpoint cannot withdraw the endpoint
  // between them.
  MlUtils::EndpointGate gate(MlUtils::EndpointGate::kSender);
  if (m_process_if == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCBT] m_process_if == NULL . Can't send pkt");
    return;
  }
  MlUtils::sendWithId(m_process_if, dst, id, data, len);
}

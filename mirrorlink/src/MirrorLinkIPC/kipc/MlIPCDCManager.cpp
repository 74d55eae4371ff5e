/*
 * Carries out connect and disconnect requests from the DCManager service and reports the outcome
 * to it. connect stores the request, picks the service type from the interface name and polls that
 * interface for an IPv4 address. A found address is announced through MlIPCNetwork, while running
 * out of attempts sends a failed connection report. disconnect stores its own request, which
 * notifyMLDisConnected uses up when it reports. The stored requests, address, unique id and UPnP
 * map share m_mutex, which is let go before reports are sent.
 */
#include "MlIPCDCManager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLHMIBaseService.h"
#include "MLLog.h"
#include "MlIPCNetwork.h"
#include "MlUtils.h"

kipc::Interface* MlIPCDCManager::m_process_if = nullptr;
MLCoreManager* MlIPCDCManager::m_ml_engine_if = nullptr;

namespace {

// The kReport ids are sent by this class; the others are cases of receive_message. kDeviceInfo is
// an incoming id although its number lies among the reports.
enum : int {
  kHUMacAddress = 2111,
  kConnected = 2125,
  kState = 2126,
  kConnectRequest = 3000,
  kDisconnectRequest = 3001,
  kMLWL = 3005,
  kDeviceInfo = 3108,
  kReportConnected = 3100,
  kReportDisconnected = 3101,
  kReportBTAddress = 3102,
  kReportReady = 3104,
  kReportYomActivation = 3109,
};

// A fixed-size text field read within its bytes: a text without a
// terminator ends at the field's end.
std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Writes the value least significant byte first whatever the host's byte order: 7 becomes 07 00 00
// 00.
void PutDcU32(char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

// The singleton stands in until create_service_module has set the static pointer.
MLCoreManager* DcManagerCore() {
  return MlIPCDCManager::m_ml_engine_if != nullptr ? MlIPCDCManager::m_ml_engine_if : MLCoreManager::getInstance();
}

}  // namespace

MlIPCDCManager::MlIPCDCManager() { ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "MlIPCDCManager"); }

MlIPCDCManager* MlIPCDCManager::getInstance() {
  static MlIPCDCManager* instance = new MlIPCDCManager();
  return instance;
}

void MlIPCDCManager::receive_message(char* data, unsigned int len) {
  if (data == nullptr || len < 4) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCDCManager] message of %u bytes has no interfaceId", len);
    return;
  }
  uint32_t id = 0;
  // The buffer need not be aligned for a 32-bit read, so the id is copied out.
  std::memcpy(&id, data, 4);
  const char* body = data + 4;
  const unsigned int bodyLen = len - 4;
  if (id == 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCDCManager] InterfaceId is Null");
    return;
  }
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] interfaceID = %d", static_cast<int>(id));
  // Returns true when the body is too short and has been logged as refused, so a case must return
  // at once. Bodies longer than the layout pass.
  auto refuseShort = [id, bodyLen](unsigned int need) {
    if (bodyLen >= need) return false;
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCDCManager] interfaceId = %d refused: body of %u bytes is shorter than its %u-byte layout",
           static_cast<int>(id), bodyLen, need);
    return true;
  };
  switch (id) {
    case kConnectRequest: {
      if (refuseShort(sizeof(dcm::Request_Solvarin))) return;
      dcm::Request_Solvarin request;
      // The packet is valid only during this call and may be unaligned, so the handler gets a
      // local copy; connect and disconnect store one of their own.
      std::memcpy(&request, body, sizeof request);
      connect(request);
      break;
    }
    case kDisconnectRequest: {
      if (refuseShort(sizeof(dcm::Request_Solvarin_Disconnect))) return;
      dcm::Request_Solvarin_Disconnect request;
      std::memcpy(&request, body, sizeof request);
      disconnect(request);
      break;
    }
    case kMLWL:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] Does not supported MLWL");
      break;
    case kDeviceInfo:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] eSERVICE_INDICATE_SOLVARIN_DEVICE_INFO");
      break;
    case kHUMacAddress: {
      // The text ends at a terminator or at the end of the body, so an unterminated address is not
      // read past the packet. An address of all zeros is not passed to the core.
      std::string address = Field(body, bodyLen);
      if (address != "00:00:00:00:00:00") {
        ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] HUMacAddress rawdata %s", address.c_str());
        DcManagerCore()->setHUBTAddr(address.c_str());
      }
      break;
    }
    case kConnected:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] eSERVICE_INDICATE_SOLVARIN_CONNECTED");
      break;
    case kState:
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] eSERVICE_INDICATE_SOLVARIN_STATE");
      break;
    // These ids are accepted without action, which keeps them out of the undefined-id log below.
    case 2024:
    case 3003:
    case 3004:
      break;
    default:
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPCDCManager] Undefined interfaceid : %d", static_cast<int>(id));
      break;
  }
}

// The request is stored before the poll starts, because a failed poll reports through
// notifyMLConnected, which takes the unique id from it. The call returns only after the poll has
// ended.
void MlIPCDCManager::connect(const dcm::Request_Solvarin& request) {
  setConnectMsg(const_cast<dcm::Request_Solvarin*>(&request));
  std::string name = Field(request.interfaceName, sizeof request.interfaceName);
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Clearing first removes the tail of a longer earlier name. At most seven characters are kept,
    // and the poll looks up this shortened name.
    std::memset(m_ncmInterfaceName, 0, sizeof m_ncmInterfaceName);
    std::memcpy(m_ncmInterfaceName, name.data(), std::min<size_t>(name.size(), 7));
  }
  // The text may stand anywhere in the name: "usb0" gives service type 7, and a name such as
  // "wlan0" gives 6. Later reports carry this number.
  if (name.find("usb") != std::string::npos) {
    m_serviceType = 7;
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] eSOLVARIN_TECH_MIRRORLINK_WIRED");
  } else {
    m_serviceType = 6;
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] eSOLVARIN_TECH_MIRRORLINK_WIRELESS, ipaddress = %s",
           Field(request.ipAddress, sizeof request.ipAddress).c_str());
  }
  checkNCMStatus(name.c_str());
}

void MlIPCDCManager::disconnect(const dcm::Request_Solvarin_Disconnect& request) {
  // Stored first, so that the disconnection report finds the request and answers with its unique
  // id.
  setDisConnectMsg(const_cast<dcm::Request_Solvarin_Disconnect*>(&request));
  // Ends a poll at its next loop test and marks it as stopped, so it does not report a failed
  // connection.
  m_stopNcmCheck = true;
  // Read before the core is asked: a running connection is reported by the
  // core's disconnection event, which may have come and gone by the time
  // the core answers; reading after it reported that connection twice.
  const bool running = DcManagerCore()->getStatus() == 1;
  // The name is the one kept by the last connect, not one taken from this request.
  DcManagerCore()->actNetworkDeviceDisconnected(getNCMInterfaceName().c_str());
  // With no running connection there is no core event to wait for, so the request is answered
  // here.
  if (!running) notifyMLDisConnected();
}

// The returned message stays owned by this object and is freed by the next setConnectMsg, so a
// caller must not delete or keep it. Null means that no request is stored.
dcm::Request_Solvarin* MlIPCDCManager::getConnectMsg() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_connectMsg != nullptr) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] uniqueDCManagerID = %s, InterfaceName = %s",
           Field(m_connectMsg->uniqueDCManagerID, sizeof m_connectMsg->uniqueDCManagerID).c_str(),
           Field(m_connectMsg->interfaceName, sizeof m_connectMsg->interfaceName).c_str());
  }
  return m_connectMsg;
}

std::string MlIPCDCManager::getConnectInterfaceName() {
  // getConnectMsg locks the same mutex again, which works because it is recursive. The outer lock
  // keeps the message alive until the name has been copied.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  dcm::Request_Solvarin* request = getConnectMsg();
  return request == nullptr ? std::string() : Field(request->interfaceName, sizeof request->interfaceName);
}

dcm::Request_Solvarin_Disconnect* MlIPCDCManager::getDisConnectMsg() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_disconnectMsg != nullptr) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] uniqueDCManagerID = %s, serviceType = %d",
           Field(m_disconnectMsg->uniqueDCManagerID, sizeof m_disconnectMsg->uniqueDCManagerID).c_str(),
           static_cast<int>(m_disconnectMsg->serviceType));
  }
  return m_disconnectMsg;
}

// Replaces the stored copy, or drops it when given null. The old copy is freed first, so the
// argument must not be the pointer that getConnectMsg returned.
void MlIPCDCManager::setConnectMsg(dcm::Request_Solvarin* request) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  delete m_connectMsg;
  m_connectMsg = request == nullptr ? nullptr : new dcm::Request_Solvarin(*request);
}

// Follows the same ownership as setConnectMsg. A stored message also tells notifyMLDisConnected
// that the disconnection was requested.
void MlIPCDCManager::setDisConnectMsg(dcm::Request_Solvarin_Disconnect* request) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  delete m_disconnectMsg;
  m_disconnectMsg = request == nullptr ? nullptr : new dcm::Request_Solvarin_Disconnect(*request);
  if (m_disconnectMsg != nullptr) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s, uniqueDCManagerId = %s, serviceType = %d", "setDisConnectMsg",
           Field(m_disconnectMsg->uniqueDCManagerID, sizeof m_disconnectMsg->uniqueDCManagerID).c_str(),
           static_cast<int>(m_disconnectMsg->serviceType));
  }
}

// Returns a copy, so the caller can use the name without the lock.
std::string MlIPCDCManager::getNCMInterfaceName() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::string name = Field(m_ncmInterfaceName, sizeof m_ncmInterfaceName);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] getNCMInterfaceName = %s", name.c_str());
  return name;
}

void MlIPCDCManager::checkNCMStatus(char const*) {
  // An earlier disconnect leaves the flag set, which would end the new poll before its first
  // attempt.
  m_stopNcmCheck = false;
  checkNCMStatusThread(this);
}

// Has the signature of a thread routine but is called directly by checkNCMStatus, so the caller
// waits through the attempts and the pauses between them. The result is null on every path.
void* MlIPCDCManager::checkNCMStatusThread(void* peer) {
  auto* self = static_cast<MlIPCDCManager*>(peer);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "checkNCMStatusThread");
  // The socket only serves as a handle for the ioctl; no data is sent on it.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCDCManager] socket open failed");
    return nullptr;
  }
  // Read once, so the whole poll looks at the same interface.
  std::string name = self->getNCMInterfaceName();
  bool connected = false;
  int attempt = 0;
  while (!self->m_stopNcmCheck && attempt < kNcmAttempts) {
    ++attempt;
    struct ifreq request {};
    request.ifr_addr.sa_family = AF_INET;
    // The structure starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name keeps its
    // terminator.
    std::memcpy(request.ifr_name, name.data(), std::min<size_t>(name.size(), IFNAMSIZ - 1));
    // Fails while the interface is missing or has no IPv4 address, which is the state the loop
    // waits out.
    if (ioctl(fd, SIOCGIFADDR, &request) == 0) {
      const auto* address = reinterpret_cast<const struct sockaddr_in*>(&request.ifr_addr);
      MLCoreManager* core = DcManagerCore();
      if (core->getStatus() == 2) {
        // A link is still announced: take it down before the new one.
        unsigned char previous[4];
        {
          std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
          // Copied under the lock, so that the slow calls below run without it; m_ipAddress is
          // overwritten further down.
          std::memcpy(previous, self->m_ipAddress, 4);
        }
        if (core->getCore() != nullptr) {
          core->getCore()->networkDeviceDisconnected(name.c_str(),
                                                    self->m_serviceType == 7 ? ML_DEVICE_USB : ML_DEVICE_WIRELESS);
        }
        MlIPCNetwork::getInstance()->sendNetworkMLIPDisable(reinterpret_cast<char*>(previous), 4);
        MlUtils::sleepMs(1000);
      }
      char dotted[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] ipaddress = %s", dotted);
      unsigned char bytes[4];
      std::memcpy(bytes, &address->sin_addr.s_addr, 4);
      {
        std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
        // Kept so that a later failure or disconnection report can disable the same address.
        std::memcpy(self->m_ipAddress, bytes, 4);
      }
      MlIPCNetwork::getInstance()->sendNetworkMLIPEnable(reinterpret_cast<char*>(bytes), 4);
      MLHMI_Factory::get_instance()->get_client_capabilities();
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] NCM Connected");
      connected = true;
      break;
    }
    // There is no pause after the last attempt, so a failure is reported without further delay.
    if (attempt < kNcmAttempts) MlUtils::sleepMs(kNcmSpacingMs);
  }
  if (!connected) {
    // A stopped poll is only logged; using up the attempts is what sends the failure report.
    if (self->m_stopNcmCheck) {
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] Stop NCM check");
    } else {
      ML_LOG(ML_LOG_ERROR, "[ML#][IPCDCManager] problem with NCM status!!");
      self->notifyMLConnected(false);
    }
  }
  close(fd);
  return nullptr;
}

// The gate covers the null check and the send together, so the endpoint cannot be taken back in
// between. A refused message is dropped, not queued.
void MlIPCDCManager::send_message(unsigned long dst, int id, const char* data, unsigned int len) {
  MlUtils::EndpointGate gate(MlUtils::EndpointGate::kSender);
  if (m_process_if == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCDCManager] m_process_if == NULL . Can't send pkt");
    return;
  }
  MlUtils::sendWithId(m_process_if, dst, id, data, len);
}

// Gives at most four characters of the id that notifyMLConnected stored, so a newer request does
// not show here until its connection has been reported.
std::string MlIPCDCManager::currentUniqueId() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_uniqueId.substr(0, 4);
}

void MlIPCDCManager::notifyMLReadyToConnect() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLReadyToConnect");
  // The body stays all zero: this report names no connection.
  char body[48] = {};
  send_message(kDCManager, kReportReady, body, sizeof body);
}

// Builds a 48-byte body: unique id in bytes 0 to 3, friendly name from 5, service type at 40 and
// result at 44. The gaps stay zero.
void MlIPCDCManager::notifyMLConnected(bool result) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLConnected");
  ML_PERF_LOG(ML_LOG_NORMAL, "[PERF] MirrorLink - display HMI\n");
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] result = %d", result ? 0 : 1);
  char body[48] = {};
  std::string uniqueId;
  {
    // Before any connect request the report carries an empty unique id.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_connectMsg != nullptr) {
      uniqueId = Field(m_connectMsg->uniqueDCManagerID, sizeof m_connectMsg->uniqueDCManagerID).substr(0, 4);
    }
    // Remembered for a disconnection that comes without a request and for sendBTMACAddress.
    m_uniqueId = uniqueId;
  }
  std::memcpy(body, uniqueId.data(), uniqueId.size());
  std::string friendly = DcManagerCore()->getFriendlyName();
  if (friendly.empty()) friendly = "MirrorLink Server";
  // At most 31 characters fill bytes 5 to 35, so byte 36 stays zero and ends the name.
  std::memcpy(body + 5, friendly.data(), std::min<size_t>(friendly.size(), 31));
  PutDcU32(body + 40, static_cast<uint32_t>(m_serviceType.load()));
  // Success is 0 and failure is 1, the reverse of the bool; the log line above prints the same
  // value.
  PutDcU32(body + 44, result ? 0 : 1);
  // On failure the last stored address is disabled before the report goes out.
  if (!result) {
    unsigned char address[4];
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      std::memcpy(address, m_ipAddress, 4);
    }
    MlIPCNetwork::getInstance()->sendNetworkMLIPDisable(reinterpret_cast<char*>(address), 4);
  }
  send_message(kDCManagerResults, kReportConnected, body, sizeof body);
}

// The unique id comes from a pending disconnect request if there is one, otherwise from the last
// connection report.
void MlIPCDCManager::notifyMLDisConnected() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMLDisConnected");
  std::string uniqueId;
  unsigned char address[4];
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_disconnectMsg != nullptr) {
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] disconnecting by Manager or UnPlugging");
      uniqueId = Field(m_disconnectMsg->uniqueDCManagerID, sizeof m_disconnectMsg->uniqueDCManagerID).substr(0, 4);
      // Using up the request keeps a later disconnection by the phone from being reported with
      // this old id.
      delete m_disconnectMsg;
      m_disconnectMsg = nullptr;
    } else {
      ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] disconnecting by phone");
      uniqueId = m_uniqueId.substr(0, 4);
    }
    // Taken under the same lock as the id, so both sends below can run unlocked.
    std::memcpy(address, m_ipAddress, 4);
  }
  // The unique id fills at most bytes 0 to 3 and the service type bytes 8 to 11; the rest stays
  // zero.
  char body[16] = {};
  std::memcpy(body, uniqueId.data(), uniqueId.size());
  PutDcU32(body + 8, static_cast<uint32_t>(m_serviceType.load()));
  send_message(kDCManagerResults, kReportDisconnected, body, sizeof body);
  MlIPCNetwork::getInstance()->sendNetworkMLIPDisable(reinterpret_cast<char*>(address), 4);
}

void MlIPCDCManager::sendBTMACAddress(char const* mac) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "sendBTMACAddress");
  std::string uniqueId = currentUniqueId();
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] uniqueDCManagerID = %s", uniqueId.c_str());
  // Only a text of exactly twelve hexadecimal digits is an address.
  bool valid = mac != nullptr && strnlen(mac, 13) == 12;
  // The cast matters because isxdigit is undefined for negative char values. The loop ends at the
  // first character that is not a digit.
  for (int i = 0; valid && i < 12; ++i) valid = std::isxdigit(static_cast<unsigned char>(mac[i])) != 0;
  unsigned char bytes[6] = {};
  int len = 0;
  if (valid) MlUtils::getInstance()->hexa_to_binary(mac, len, bytes, sizeof bytes);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] len = %d. BTMACAdd = [%02x:%02x:%02x:%02x:%02x:%02x]", len, bytes[0],
         bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
  // A text refused above leaves len at 0, so it ends here together with a failed conversion.
  if (len != 6) {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCDCManager] mobile bt macAddr is not correct!");
    return;
  }
  // The id takes up to four bytes, byte 4 stays zero, and the six address bytes fill 5 to 10.
  char body[11] = {};
  std::memcpy(body, uniqueId.data(), uniqueId.size());
  std::memcpy(body + 5, bytes, 6);
  send_message(kDCManager, kReportBTAddress, body, sizeof body);
}

// Statuses 1 and 2 are sent as they are, while 0 is first resolved from the core's configuration.
void MlIPCDCManager::notifyMlYOMOnOffStatus(unsigned int status) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s", "notifyMlYOMOnOffStatus");
  uint32_t sent = 0;
  if (status == 1) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] Set YOM MirrorLink ACtivation Status as ON");
    sent = 1;
  } else if (status == 2) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] Set YOM MirrorLink ACtivation Status as OFF");
    sent = 2;
  } else if (status == 0) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] Set YOM MirrorLink ACtivation Status as diagnostic default");
    int enabled = DcManagerCore()->getMLAdeptation_Config().ml_enabled;
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] defaultMLDiag = %d", enabled);
    // The default is also sent as 1 or 2: ml_enabled of 1 gives 1, any other value gives 2.
    sent = enabled == 1 ? 1 : 2;
  } else {
    ML_LOG(ML_LOG_ERROR, "[ML#][IPCDCManager] undefined Activation Status = %d", static_cast<int>(status));
  }
  char body[4];
  PutDcU32(body, sent);
  send_message(kDCManager, kReportYomActivation, body, sizeof body);
}

// The type decides which text becomes the key, and later lookups and erasures must use that same
// text. A null device is ignored.
void MlIPCDCManager::insertUPnPDeviceMsg(dcm::Indicate_UPNP_Device* device, dcm::eMap_Key_Type type) {
  if (device == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::string key;
  if (type == dcm::KEY_WLAN_IP) {
    key = Field(device->wLanIP, sizeof device->wLanIP);
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] wLanIP : %s", key.c_str());
  } else {
    key = Field(device->uniqueDCManagerID, sizeof device->uniqueDCManagerID);
    ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] uniqueDCManagerID : %s", key.c_str());
  }
  // Stores a copy; an entry already under this key is overwritten.
  m_upnpDevices[key] = *device;
}

// A null key is ignored, and erasing an unknown key changes nothing.
void MlIPCDCManager::eraseMLUPnPDeviceMsg(char const* key) {
  if (key == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] %s erase UPnP Device Message key = %s", "eraseMLUPnPDeviceMsg", key);
  m_upnpDevices.erase(key);
}

// The pointer leads into the map entry, so it must not be used after that entry has been erased or
// the map cleared. A null or unknown key gives null.
const char* MlIPCDCManager::getIpAddress(char const* key) {
  if (key == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto found = m_upnpDevices.find(key);
  if (found == m_upnpDevices.end()) return nullptr;
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPCDCManager] wLanIP = %s", Field(found->second.wLanIP, 16).c_str());
  return found->second.wLanIP;
}

// Ends the life of the pointers that getIpAddress has returned.
void MlIPCDCManager::clearUPnPDeviceMsg() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_upnpDevices.clear();
}

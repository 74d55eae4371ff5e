// The device-connection manager peer over kernel IPC: takes its connect and
// disconnect requests (from 0x1000), brings the phone's network link up or
// down, and reports readiness, connection results, disconnections, the
// phone's Bluetooth address and the engineering menu's activation setting
// (to 0x1000, results and disconnections to 0x1100).
//
// Threads: packets and the interface check run on the kernel IPC loop
// thread; the senders are also called from the core's listener threads and
// the start-up. The stored requests and unique id are guarded by m_mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <kipc/interface.h>

class MLCoreManager;

namespace dcm {

// Body of message 3000 (36 bytes); texts need not be terminated.
struct Request_Solvarin {
  char uniqueDCManagerID[12];
  char interfaceName[8];
  char ipAddress[16];
};
static_assert(sizeof(Request_Solvarin) == 36, "the connect request is 36 bytes");

// Body of message 3001 (12 bytes).
struct Request_Solvarin_Disconnect {
  char uniqueDCManagerID[8];
  uint32_t serviceType;
};
static_assert(sizeof(Request_Solvarin_Disconnect) == 12, "the disconnect request is 12 bytes");

// A UPnP device as the device-connection manager describes it.
struct Indicate_UPNP_Device {
  char uniqueDCManagerID[12];
  char wLanIP[16];
};

enum eMap_Key_Type { KEY_WLAN_IP = 0, KEY_UNIQUE_ID = 1 };

}  // namespace dcm

class MlIPCDCManager {
 public:
  static constexpr unsigned long kDCManager = 0x1000UL;
  static constexpr unsigned long kDCManagerResults = 0x1100UL;
  // The interface check: attempts and their spacing (about ten seconds).
  static constexpr int kNcmAttempts = 41;
  static constexpr long kNcmSpacingMs = 250;

  static MlIPCDCManager* getInstance();

  // A packet of the device-connection manager; bodies shorter than their
  // id needs are refused with a line.
  void receive_message(char* data, unsigned int len);

  // The last connect request (a copy), or null before the first. Owned by
  // the peer; valid until the next request.
  dcm::Request_Solvarin* getConnectMsg();
  // The interface name of the last connect request, terminated; empty before
  // the first.
  std::string getConnectInterfaceName();
  dcm::Request_Solvarin_Disconnect* getDisConnectMsg();
  void setConnectMsg(dcm::Request_Solvarin* request);
  void setDisConnectMsg(dcm::Request_Solvarin_Disconnect* request);
  std::string getNCMInterfaceName();
  // Runs the interface check on the calling thread.
  void checkNCMStatus(char const* name);
  static void* checkNCMStatusThread(void* peer);

  void notifyMLReadyToConnect();
  void notifyMLConnected(bool result);
  void notifyMLDisConnected();
  void sendBTMACAddress(char const* mac);
  void notifyMlYOMOnOffStatus(unsigned int status);

  void insertUPnPDeviceMsg(dcm::Indicate_UPNP_Device* device, dcm::eMap_Key_Type type);
  void eraseMLUPnPDeviceMsg(char const* key);
  const char* getIpAddress(char const* key);
  void clearUPnPDeviceMsg();

  int getServiceType() { return m_serviceType; }

  static kipc::Interface* m_process_if;
  static MLCoreManager* m_ml_engine_if;

 private:
  MlIPCDCManager();
  void connect(const dcm::Request_Solvarin& request);
  void disconnect(const dcm::Request_Solvarin_Disconnect& request);
  void send_message(unsigned long dst, int id, const char* data, unsigned int len);
  // The first four characters of the current connection's unique id.
  std::string currentUniqueId();

  std::recursive_mutex m_mutex;  // guards the requests, the unique id and the map
  dcm::Request_Solvarin* m_connectMsg = nullptr;
  dcm::Request_Solvarin_Disconnect* m_disconnectMsg = nullptr;
  std::map<std::string, dcm::Indicate_UPNP_Device> m_upnpDevices;
  char m_ncmInterfaceName[16] = {};
  std::string m_uniqueId;
  unsigned char m_ipAddress[4] = {};
  std::atomic<int> m_serviceType{7};
  std::atomic<bool> m_stopNcmCheck{false};
};

/*
 * Connects the peers' singletons to one kernel IPC endpoint and passes received packets on by
 * their source id. create_service_module must run first: it fetches the peers, gives some of them
 * the core and hands out the endpoint last. event_handler then calls the matching peer directly,
 * so a slow peer holds up the packets behind it. close_endpoint reuses the hand-out with null,
 * which later sends find and refuse.
 */
#include "MirrorLinkIPCService.h"

#include <cstring>
#include <string>

#include <kipc/interface.h>

#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLLog.h"
#include "MlIPCHOX.h"
#include "MlIPCBluetooth.h"
#include "MlIPCCan.h"
#include "MlIPCDCManager.h"
#include "MlIPCDiag.h"
#include "MlIPCNetwork.h"
#include "MlUtils.h"
#include "MlYOM.h"

MirrorLinkIPCService::MirrorLinkIPCService(unsigned long id) : frame::Frame(id, nullptr) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPC] Created");
}

MirrorLinkIPCService::~MirrorLinkIPCService() = default;

void MirrorLinkIPCService::create_service_module(MLCoreManager* core) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][IPC] create_service_module");
  kipc::Interface* endpoint = this->endpoint();
  // A missing endpoint is only logged: the peers are still set up and can receive, while Bluetooth
  // and DCManager sends are refused.
  if (endpoint == nullptr) ML_LOG(ML_LOG_ERROR, "[ML#][IPC] Can't get Process_if.");
  m_hmi = MLHMI_Factory::get_instance();
  // The factory may return another HMI type, for which the cast gives null and the core is not
  // passed on.
  if (auto* hox = dynamic_cast<MlIPCHOX*>(m_hmi)) hox->setCoreManager(core);
  m_can = MlIPCCan::getInstance();
  m_dcm = MlIPCDCManager::getInstance();
  MlIPCDCManager::m_ml_engine_if = core;
  m_bt = MlIPCBluetooth::getInstance();
  MlIPCBluetooth::m_ml_engine_if = core;
  m_network = MlIPCNetwork::getInstance();
  m_diag = MlIPCDiag::getInstance();
  MlIPCDiag::m_ml_engine_if = core;
  m_yom = MlYOM::getInstance();
  hand_out_endpoint(endpoint);
}

void MirrorLinkIPCService::close_endpoint() { hand_out_endpoint(nullptr); }

void MirrorLinkIPCService::hand_out_endpoint(kipc::Interface* endpoint) {
  // Senders take the same gate before they test and use the pointer, so it cannot change in the
  // middle of a send.
  MlUtils::EndpointGate gate(MlUtils::EndpointGate::kOwner);
  // Without an earlier create_service_module m_hmi is still null, so the factory is asked instead.
  if (auto* hox = dynamic_cast<MlIPCHOX*>(m_hmi != nullptr ? m_hmi : MLHMI_Factory::get_instance())) {
    hox->setProcessInterface(endpoint);
  }
  MlIPCCan::m_process_if = endpoint;
  MlIPCDCManager::m_process_if = endpoint;
  MlIPCBluetooth::m_process_if = endpoint;
  MlIPCNetwork::m_process_if = endpoint;
  MlIPCDiag::m_process_if = endpoint;
}

// Both exits return 0, so the result does not tell whether a packet was handled. A peer that is
// still null has its packet dropped.
int MirrorLinkIPCService::event_handler(unsigned long src, unsigned int len, char* data) {
  if (data == nullptr) {
    ML_LOG(ML_LOG_DETAIL, "[ML#][IPC] event_handler : msg data is null");
    return 0;
  }
  switch (src) {
    case kShmNotification: {
      if (m_yom == nullptr) break;
      // The payload is the changed segment's path; read it within the
      // received bytes.
      std::string path(data, strnlen(data, len));
      // The log leaves out the first four characters; the size check keeps the pointer inside a
      // shorter path.
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPC] MlYOM receive Message : %s", path.size() > 4 ? path.c_str() + 4 : "");
      // The argument names the segment: 0 for the "ro" one, 1 for the "rw" one. Other paths are
      // ignored.
      if (path.find("shm_mirror_link_ro") != std::string::npos) {
        m_yom->update_lsm_data(0);
      } else if (path.find("shm_mirror_link_rw") != std::string::npos) {
        m_yom->update_lsm_data(1);
      }
      break;
    }
    case kBluetooth:
      if (m_bt == nullptr) break;
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPC] received message from BT");
      m_bt->receive_message(data, len);
      break;
    case kDCManager:
      if (m_dcm == nullptr) break;
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPC] received message from DCM");
      m_dcm->receive_message(data, len);
      break;
    case kCan:
      if (m_can == nullptr) break;
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPC] received message from CAN");
      m_can->receive_message(data, len);
      break;
    case kDiag:
      if (m_diag == nullptr) break;
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPC] DIAG_MCU Receive Message");
      m_diag->receive_message(data, len);
      break;
    case kHmi:
      if (m_hmi == nullptr) break;
      m_hmi->receive_message(data, len);
      break;
    default:
      ML_LOG(ML_LOG_DETAIL, "[ML#][IPC] Recevied data from %lu PID. Not handle !", src);
      break;
  }
  return 0;
}

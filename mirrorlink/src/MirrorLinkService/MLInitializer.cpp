#include "MLInitializer.h"

#include "MLAudioHoxClient.h"
#include "MLAudioHoxSrcSubscriber.h"
#include "MLCommonDataBus.h"
#include "MLCoreEventCallback.h"
#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLLog.h"
#include "MLNotiListener.h"
#include "MLTimeServiceSubscribe.h"
#include "MlIPCDCManager.h"

void MLInitializer::initialize() {
  auto* listener = new MLCoreEventCallback();
  auto* notiListener = new MLNotiListener();
  m_pCore = new MlCore(listener);
  m_pNoti = m_pCore->getNotificationService(notiListener);
  m_pCoreMgr = MLCoreManager::getInstance();
  m_pCoreMgr->setCore(m_pCore);
  m_pCoreMgr->setNoti(m_pNoti);
  m_pCoreMgr->setCDB(new MLCommonDataBus(m_pCore));
  m_pCore->coreStart();
  ML_LOG(ML_LOG_DETAIL, "[ML#][Initializer] MlCore has been started...");
  MlVersion version = {};
  m_pCore->getMlSwVersion(&version);
  version.version[sizeof version.version - 1] = '\0';
  ML_LOG(ML_LOG_DETAIL, "[ML#][Initializer] MlCore Version : %s\n", version.version);
}

void MLInitializer::startHoxClients() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][Initializer] startHoxClients\n");
  MLAudioHoxClient::sCreate();
  MLAudioHoxSrcSubscriber::sCreate();
  MLTimeServiceSubscribe::getInstance();
}

void MLInitializer::notifyConnectStatusToDCM() {
  MlIPCDCManager* dcm = MlIPCDCManager::getInstance();
  dcm->notifyMLConnected(true);
  MlDeviceInfo info = *MLCoreManager::getInstance()->actGetDeviceInfo();
  info.btAddr[sizeof info.btAddr - 1] = '\0';
  dcm->sendBTMACAddress(info.btAddr);
}

void MLInitializer::sendDSIWelcome() { MLHMI_Factory::get_instance()->send_to_dsi_welcome(1); }

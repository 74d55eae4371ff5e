/*
 * Brings up the core and then, in a separate call, the clients of the other services. The core
 * manager is the meeting point: it receives the core, the notification service and the data bus
 * before the core starts.
 */
#include "MLInitializer.h"

#include "MLAudioHoxClient.h"
#include "MLAudioHoxSrcSubscriber.h"
#include "MLCommonDataBus.h"
#include "MLCoreEventCallback.h"
#include "MLCoreManager.h"
#include "MLDisplaySpeedSubscribe.h"
#include "MLHMIIntegrationSubscribe.h"
#include "MLLog.h"
#include "MLNotiListener.h"
#include "MLSomeIPServiceClient.h"
#include "MLTimeServiceSubscribe.h"

void MLInitializer::initialize() {
  auto* listener = new MLCoreEventCallback();
  auto* notiListener = new MLNotiListener();
  m_pCore = new MlCore(listener);
  m_pNoti = m_pCore->getNotificationService(notiListener);
  m_pCoreMgr = MLCoreManager::getInstance();
  m_pCoreMgr->setCore(m_pCore);
  m_pCoreMgr->setNoti(m_pNoti);
  m_pCoreMgr->setCDB(new MLCommonDataBus(m_pCore));
  // Started only after the manager is filled, because the notification listener reaches the core
  // through that manager.
  m_pCore->coreStart();
  ML_LOG(ML_LOG_DETAIL, "[ML#][Initializer] MlCore has been started...");
  MlVersion version = {};
  m_pCore->getMlSwVersion(&version);
  // The last byte is forced to zero so that %s stops inside the array.
  version.version[sizeof version.version - 1] = '\0';
  ML_LOG(ML_LOG_DETAIL, "[ML#][Initializer] MlCore Version : %s\n", version.version);
}

void MLInitializer::startHoxClients() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][Initializer] startHoxClients\n");
  MLAudioHoxClient::sCreate();
  MLAudioHoxSrcSubscriber::sCreate();
  MLHMIIntegrationSubscribe::getInstance();
  MLDisplaySpeedSubscribe::getInstance();
  MLSomeIPServiceClient::getInstance();
  MLTimeServiceSubscribe::getInstance();
}

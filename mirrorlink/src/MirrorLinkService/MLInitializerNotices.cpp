// The initializer's notices to the device-connection manager and the HMI,
// apart from the start-up so that the core event listener can send them
// without the start-up's libraries.
#include "MLCoreManager.h"
#include "MLHMI_Factory.h"
#include "MLInitializer.h"
#include "MlIPCDCManager.h"

void MLInitializer::notifyConnectStatusToDCM() {
  MlIPCDCManager* dcm = MlIPCDCManager::getInstance();
  dcm->notifyMLConnected(true);
  MlDeviceInfo info = *MLCoreManager::getInstance()->actGetDeviceInfo();
  info.btAddr[sizeof info.btAddr - 1] = '\0';
  dcm->sendBTMACAddress(info.btAddr);
}

void MLInitializer::sendDSIWelcome() { MLHMI_Factory::get_instance()->send_to_dsi_welcome(1); }

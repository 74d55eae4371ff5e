// Start-up of the service's core side: the listeners, the core library, the
// connection-state manager and the data bus; and the clients of the head
// unit's services.
#pragma once

#include <ml/MlCore.h>

class MLCoreManager;

class MLInitializer {
 public:
  // Creates the listeners and the core, wires the manager and starts the core.
  void initialize();
  // Creates the audio-management, day/night, display-speed, vehicle-data and
  // time clients.
  void startHoxClients();
  // Tells the device-connection manager that MirrorLink is connected and
  // sends the phone's Bluetooth address.
  static void notifyConnectStatusToDCM();
  void sendDSIWelcome();

  MlCore* m_pCore = nullptr;
  MLCoreManager* m_pCoreMgr = nullptr;
  MlNotificationService* m_pNoti = nullptr;
};

// The connection watch: turns a freshly connected phone into a ready
// connection. Polls every 100 ms until `stop` is set.
void* thread_mirrorlink(MLInitializer initializer);

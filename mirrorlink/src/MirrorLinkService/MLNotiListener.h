// The core's notification listener: each phone notification becomes an HMI
// notification, or is dismissed at once while the HMI has notifications
// disabled. Called on the core's thread.
#pragma once

#include <atomic>

#include <ml/MlDataService.h>

class MLNotiListener : public MlNotificationServiceListner {
 public:
  MLNotiListener();
  ~MLNotiListener() override;
  void activeNotiEvent(char* notiId) override;

 private:
  std::atomic<int> m_lastNotiId{0};
};

// The HMI-service singleton (an MlIPCHOX), created under a lock on first
// use and never deleted.
#pragma once

#include <mutex>

#include "MLHMIBaseService.h"

class MLHMI_Factory {
 public:
  static MLHMIBaseService* get_instance();

 private:
  static MLHMIBaseService* m_instance;
  static std::mutex m_mutex;
};

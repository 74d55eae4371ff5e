/*
 * Gives callers on different threads one shared HMI service, testing and creating it under one
 * mutex.
 */
#include "MLHMI_Factory.h"

#include "MlIPCHOX.h"

MLHMIBaseService* MLHMI_Factory::m_instance = nullptr;
std::mutex MLHMI_Factory::m_mutex;

MLHMIBaseService* MLHMI_Factory::get_instance() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_instance == nullptr) m_instance = new MlIPCHOX();
  return m_instance;
}

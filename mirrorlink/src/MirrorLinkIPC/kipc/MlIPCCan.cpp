/*
 * Picks the day/night signal out of CAN packets and keeps the last mode and cluster time for other
 * threads to read. receive_message leads through get_canSig to handleDayNight, which stores the
 * mode and tells the core.
 */
#include "MlIPCCan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MLCoreManager.h"
#include "MLLog.h"

kipc::Interface* MlIPCCan::m_process_if = nullptr;

MlIPCCan* MlIPCCan::getInstance() {
  static MlIPCCan* instance = new MlIPCCan();
  return instance;
}

int MlIPCCan::receive_message(char* data, unsigned int len) {
  if (data == nullptr) return 0;
  return get_canSig(data, len);
}

int MlIPCCan::get_canSig(char* data, unsigned int len) {
  // Held through handleDayNight as well, which therefore writes the mode without locking. The
  // mutex is not recursive, so nothing called from here on this thread may use the locking
  // getters.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (len < kSignalBytes) {
    ML_LOG(ML_LOG_ERROR, "[ML#][CAN] packet of %u bytes refused: the signal id needs %u", len, kSignalBytes);
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  char hex[8];
  // The id is big-endian: bytes 05 f0 03 become "05f003", which parses to 0x5F003. Six digits and
  // the terminator fit the 8-byte buffer.
  std::snprintf(hex, sizeof hex, "%02x%02x%02x", bytes[6], bytes[7], bytes[8]);
  unsigned int signal = static_cast<unsigned int>(std::strtoul(hex, nullptr, 16));
  ML_LOG(ML_LOG_NORMAL, "[ML#][CAN] sigId : 0x%x", signal);
  if (signal == kDayNightSignal) {
    std::string brand = MLCoreManager::getInstance()->getManufacturer();
    if (brand == "DRNA_BREVIK" || brand == "DRNA_ILSAND") {
      // The mode is byte 9, so this signal needs 10 bytes, one more than the id alone.
      if (len < kSignalBytes + 1) {
        ML_LOG(ML_LOG_ERROR, "[ML#][CAN] day/night packet of %u bytes refused: no mode byte", len);
        return 0;
      }
      handleDayNight(data);
    }
  }
  return 0;
}

void MlIPCCan::handleDayNight(char* data) {
  int mode = static_cast<unsigned char>(data[9]);
  ML_LOG(ML_LOG_NORMAL, "[ML#][CAN] daynight:%d", mode);
  m_dayNightMode = mode;
  MLCoreManager::getInstance()->actDayNightMode(mode);
}

// Reads up to byte 14, so the caller must pass at least 15 bytes and must not hold m_mutex.
void MlIPCCan::handleClusterTime(char* data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  struct tm local {};
  // A byte of 24 gives 124, the year 2024.
  local.tm_year = bytes[9] + 100;  // years since 1900; the byte counts from 2000
  local.tm_mon = bytes[10] - 1;
  local.tm_mday = bytes[11];
  local.tm_hour = bytes[12];
  local.tm_min = bytes[13];
  local.tm_sec = bytes[14];
  // A negative value lets mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clusterTime = mktime(&local);
}

time_t MlIPCCan::getClusterTime() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_clusterTime;
}

int MlIPCCan::getCurrentDayNightMode() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dayNightMode;
}

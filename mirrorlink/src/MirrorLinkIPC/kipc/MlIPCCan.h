// The CAN gateway peer over kernel IPC (0x200000000000000): the day/night
// signal reaches the core for the brands whose coding asks for it.
// Packets arrive on the kernel IPC loop thread; the mode and cluster time
// are guarded by m_mutex.
#pragma once

#include <ctime>
#include <mutex>

#include <kipc/interface.h>

class MLCoreManager;

class MlIPCCan {
 public:
  static constexpr unsigned int kDayNightSignal = 0x5F003;
  // Bytes a CAN payload needs: the signal id in bytes 6 to 8.
  static constexpr unsigned int kSignalBytes = 9;

  static MlIPCCan* getInstance();

  // 0 for null data; packets shorter than their signal needs are refused
  // with a line.
  int receive_message(char* data, unsigned int len);
  int get_canSig(char* data, unsigned int len);
  void handleDayNight(char* data);
  // Cluster time bytes 9 to 14 (year - 2000, month, day, hour, minute,
  // second) as local time.
  void handleClusterTime(char* data);
  time_t getClusterTime();
  int getCurrentDayNightMode();

  static kipc::Interface* m_process_if;

 private:
  MlIPCCan() = default;
  std::mutex m_mutex;
  time_t m_clusterTime = 0;
  int m_dayNightMode = 0;
};

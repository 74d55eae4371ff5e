// The engineering menu's MirrorLink settings, read from the shared-memory
// segments "shm_mirror_link_ro" (written by the menu) and
// "shm_mirror_link_rw" (persistent). The service subscribes to both; a change
// notification makes it read the segment again and apply what changed
// (device lock, screen saver, MirrorLink activation). The client profile
// reads the country code, pixel format, certificate type and DAP status.
//
// Threads: created by the start-up's wiring; change notifications and the
// getters run on the kernel IPC loop thread.
#pragma once

#include <cstdint>

class MlYOM {
 public:
  static constexpr int kRoWords = 9;
  static constexpr unsigned int kRoSize = 36;
  static constexpr unsigned int kRwSize = 5;

  // Created on first use: resets the ro segment to the menu's defaults,
  // loads the rw segment (restored from eMMC, or set to its defaults when
  // neither exists) and subscribes to both.
  static MlYOM* getInstance();
  ~MlYOM();

  // Type 0 (ro, at most 36 bytes) or 1 (rw, at most 5 bytes, then copied to
  // eMMC); the written length, or -1 for another type or a longer `len`.
  int write_shm(char* data, int type, unsigned int len);
  // Reads segment `type` into `buf` (kRoSize or kRwSize bytes) and into the
  // copy; type 0 applies what changed. The length read or negative.
  int read_shm(char* buf, int type);
  int notify_shm(int type);
  int sync_data(int type);
  // A change notification of segment `type`: read it again (type 1 is then
  // copied to eMMC). -1, except the sync result of a successful type 1.
  int update_lsm_data(int type);
  // Writes the defaults of segment `type` and reads them back; -1 for an
  // unknown type.
  int reset_lsmData(int type);

  uint32_t getYomMultitouch() { return m_ro[0]; }
  uint32_t getYomCountryCode() { return m_ro[3]; }
  uint32_t getYomMirrorLinkOnOffStatus() { return m_ro[6]; }
  uint32_t getYomPixelFormat() { return m_ro[8]; }
  unsigned char getDAPStatus() { return m_dapStatus; }
  uint32_t getCertType() { return m_certType; }

  void actYomDeviceLock(unsigned int value);
  void actYomScreenSaver(unsigned int value);
  void actYomMirrorLinkOnOff(unsigned int value);
  // Runs `cmd` with /bin/sh and waits for it; 1, or 0 on failure.
  int runCmd(char const* cmd);

 private:
  MlYOM();
  void applyRo();

  static MlYOM* m_pYomInstance;

  uint32_t m_ro[kRoWords] = {};
  unsigned char m_dapStatus = 0;
  uint32_t m_certType = 0;
  uint32_t m_deviceLock = 0;
  uint32_t m_screenSaver = 0;
  uint32_t m_activation = 0;
};

/*
 * Mirrors two shared memory segments in members and turns changes in the read-only one into
 * actions. Every read goes through read_shm, which copies the segment into the members and, for
 * type 0, lets applyRo compare it with the values last acted on. Device lock and screen saver
 * changes go to the core, activation changes to the device-connection manager. Type 0 selects the
 * nine-word segment and type 1 the small read-write one throughout.
 */
#include "MlYOM.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <shm/ssm_interface.h>

#include "MLCoreManager.h"
#include "MLLog.h"
#include "MlIPCDCManager.h"

extern char** environ;

MlYOM* MlYOM::m_pYomInstance = nullptr;

namespace {

constexpr unsigned long kOwnProcessId = 0x1000000UL;

// Every type other than 0 maps to the read-write segment, so callers must first check that the
// type is 0 or 1.
ssmID::e_SsmID SegmentOf(int type) { return type == 0 ? ssmID::SHM_MIRROR_LINK_RO : ssmID::SHM_MIRROR_LINK_RW; }

}  // namespace

MlYOM* MlYOM::getInstance() {
  static std::once_flag once;
  // The constructor runs inside call_once and can reach the core through applyRo. Code on that
  // path must not call getInstance, or it would wait for its own initialisation to finish.
  std::call_once(once, [] { m_pYomInstance = new MlYOM(); });
  return m_pYomInstance;
}

// The read-only segment is set to its defaults at every start, while the read-write one keeps its
// contents unless reading it returns exactly -3.
MlYOM::MlYOM() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][YOM] MlYOM constructor");
  reset_lsmData(0);
  notify_shm(0);
  char rw[kRwSize] = {};
  if (read_shm(rw, 1) == -3) reset_lsmData(1);
  notify_shm(1);
}

MlYOM::~MlYOM() { ML_LOG(ML_LOG_NORMAL, "[ML#][YOM] MlYOM destructor"); }

// Lengths up to and including the segment size are accepted; a longer one or an unknown type
// returns -1 without touching memory. Only the read-write segment is synced after a write, and the
// return value reports the write, not the sync.
int MlYOM::write_shm(char* data, int type, unsigned int len) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][YOM] write_shm typd = %d, len = %d", type, len);
  int result = -1;
  if (type == 0 && len < kRoSize + 1) {
    result = ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RO, data, len);
    if (result < 0) ML_LOG(ML_LOG_ERROR, "[ML#][YOM] write_shm mirrorlink_ro error %d", result);
  } else if (type == 1 && len < kRwSize + 1) {
    result = ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RW, data, len);
    if (result < 0) {
      ML_LOG(ML_LOG_ERROR, "[ML#][YOM] write_shm mirrorlink_rw error %d", result);
    } else {
      sync_data(1);
    }
  }
  return result;
}

// `buf` must hold the whole segment and be filled beforehand, because the members are copied from
// it even when the read fails.
int MlYOM::read_shm(char* buf, int type) {
  if (type == 0) {
    int result = ssmInterface::read_ssm(ssmID::SHM_MIRROR_LINK_RO, buf);
    if (result < 0) ML_LOG(ML_LOG_ERROR, "[ML#][YOM] read_shm mirrorlink_ro error %d", result);
    // Words the segment did not hold (a shorter write) keep the buffer's.
    std::memcpy(m_ro, buf, kRoSize);
    ML_LOG(ML_LOG_NORMAL, "[ML#][YOM] mlYomRo datas = %d, %d, %d, %d, %d, %d, %d, %d, %d", m_ro[0], m_ro[1], m_ro[2],
           m_ro[3], m_ro[4], m_ro[5], m_ro[6], m_ro[7], m_ro[8]);
    applyRo();
    return result;
  }
  if (type == 1) {
    int result = ssmInterface::read_ssm(ssmID::SHM_MIRROR_LINK_RW, buf);
    if (result < 0) ML_LOG(ML_LOG_ERROR, "[ML#][YOM] read_shm mirrorlink_rw error %d", result);
    m_dapStatus = static_cast<unsigned char>(buf[0]);
    // The value starts at offset 1, right after the status byte, so it is copied bytewise rather
    // than read through a possibly misaligned pointer.
    std::memcpy(&m_certType, buf + 1, sizeof m_certType);
    ML_LOG(ML_LOG_NORMAL, "[ML#][YOM] mlYomRw datas = %u, %d", m_dapStatus, m_certType);
    return result;
  }
  return -1;
}

// Acts on changes, not on levels: when word 1 goes from 0 to 1 the device is locked once, and
// later reads of 1 do nothing. Without storing the new value after each action, every read would
// repeat it.
void MlYOM::applyRo() {
  if (m_ro[1] != m_deviceLock) {
    actYomDeviceLock(m_ro[1]);
    m_deviceLock = m_ro[1];
  }
  if (m_ro[2] != m_screenSaver) {
    actYomScreenSaver(m_ro[2]);
    m_screenSaver = m_ro[2];
  }
  if (m_ro[6] != m_activation) {
    MlIPCDCManager::getInstance()->notifyMlYOMOnOffStatus(m_ro[6]);
    m_activation = m_ro[6];
  }
}

int MlYOM::notify_shm(int type) {
  int result = -1;
  if (type == 0 || type == 1) result = ssmInterface::set_notify(SegmentOf(type), kOwnProcessId);
  if (result < 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][YOM] set_notify for shm_mirrorlink error : type = %d, result = %d", type, result);
  }
  return result;
}

int MlYOM::sync_data(int type) {
  int result = -1;
  if (type == 0 || type == 1) result = ssmInterface::sync_data(SegmentOf(type));
  if (result < 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][YOM] sync_data for shm_mirror_link_ro error : type = %d, result = %d", type, result);
  }
  return result;
}

int MlYOM::update_lsm_data(int type) {
  if (type == 0) {
    char ro[kRoSize] = {};
    // Seeding the buffer with the current words means that any word the read leaves alone compares
    // as unchanged and triggers no action.
    std::memcpy(ro, m_ro, kRoSize);
    read_shm(ro, 0);
    return -1;
  }
  if (type == 1) {
    char rw[kRwSize] = {};
    rw[0] = static_cast<char>(m_dapStatus);
    std::memcpy(rw + 1, &m_certType, sizeof m_certType);
    // The sync follows only a successful read.
    if (read_shm(rw, 1) >= 0) return sync_data(1);
  }
  return -1;
}

// Reads the defaults back after writing them, so the members are updated and applyRo runs as for
// any other change. The return value is that of the read.
int MlYOM::reset_lsmData(int type) {
  if (type == 0) {
    uint32_t words[kRoWords] = {1, 0, 0, 19, 0, 0, 0, 0, 0};
    char ro[kRoSize];
    std::memcpy(ro, words, kRoSize);
    write_shm(ro, 0, kRoSize);
    return read_shm(ro, 0);
  }
  if (type == 1) {
    char rw[kRwSize] = {1, 0, 0, 0, 0};
    write_shm(rw, 1, kRwSize);
    return read_shm(rw, 1);
  }
  return -1;
}

// Only 1 locks; any other value, 2 included, unlocks.
void MlYOM::actYomDeviceLock(unsigned int value) {
  if (value == 1) {
    MLCoreManager::getInstance()->actDeviceLock();
  } else {
    MLCoreManager::getInstance()->actDeviceUnlock();
  }
}

void MlYOM::actYomScreenSaver(unsigned int value) {
  if (value == 1) {
    MLCoreManager::getInstance()->actScreenSaverActive();
  } else {
    MLCoreManager::getInstance()->actScreenSaverInactive();
  }
}

// Sends the value even if it is unchanged and leaves m_activation alone, unlike the path through
// applyRo.
void MlYOM::actYomMirrorLinkOnOff(unsigned int value) { MlIPCDCManager::getInstance()->notifyMlYOMOnOffStatus(value); }

// Blocks until the shell ends. A return of 1 means that it was started and waited for, not that
// the command succeeded: "exit 3" also gives 1.
int MlYOM::runCmd(char const* cmd) {
  pid_t pid = 0;
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
  int error = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  if (error != 0) {
    // posix_spawn returns its error code instead of setting errno, hence strerror on the result.
    ML_LOG(ML_LOG_NORMAL, "[ML#][YOM] posix_spawn: %s", std::strerror(error));
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) {
    ML_LOG(ML_LOG_ERROR, "[ML#][YOM] waitpid");
    return 0;
  }
  return 1;
}

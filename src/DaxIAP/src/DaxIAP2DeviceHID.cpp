// The device's transport control through the HID object's media remote:
// speed, next and previous as taps and holds of the scan keys, the media
// engine's key events and the audiobook speed. SetSpeed, NextTrack and
// PreviousTrack hold the state mutex across their key sequence, so that
// two callers' sequences never interleave.

#include <pthread.h>

#include "DaxIAP2Device.h"
#include "DaxIAP2HID.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2DeviceHidLogDescription = {"Velmora/iAP/iAP2/device", "DaxIAP2Device", 0};
const DaxLogEx::Logger s_iap2_device_hid_log(kIap2DeviceHidLogDescription);

// Media-engine key codes and key states.
constexpr uint32_t kIap2KeyPlay = 1;
constexpr uint32_t kIap2KeyPause = 3;
constexpr uint32_t kIap2KeyScanNext = 7;
constexpr uint32_t kIap2KeyScanPrevious = 8;
constexpr uint32_t kIap2KeyPressed = 1;
constexpr uint32_t kIap2KeyReleased = 2;
constexpr uint32_t kIap2HeldNext = 1;
constexpr uint32_t kIap2HeldPrevious = 2;

}  // namespace

VelmoraError DaxIAP2Device::ReleaseHeldScanKeyLocked() {
  if (m_held_scan_key) {
    if (!m_hid) return DAXERR_NOT_AVAILABLE;
    uint32_t key = m_held_scan_key == kIap2HeldNext ? kIap2KeyScanNext : kIap2KeyScanPrevious;
    VelmoraError err = m_hid->KeyUserEvent(m_engine, kIap2KeyReleased, key, 0);
    if (err) return err;
  }
  m_held_scan_key = 0;
  return DAX_OK;
}

VelmoraError DaxIAP2Device::TapKeyLocked(uint32_t key) {
  if (!m_hid) return DAXERR_NOT_AVAILABLE;
  VelmoraError err = m_hid->KeyUserEvent(m_engine, kIap2KeyPressed, key, 0);
  if (err) return err;
  return m_hid->KeyUserEvent(m_engine, kIap2KeyReleased, key, 0);
}

VelmoraError DaxIAP2Device::SetSpeed(int32_t speed) {
  DAXLOG(s_iap2_device_hid_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SetSpeed(%d)", static_cast<void*>(this),
         static_cast<int>(speed));
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = ReleaseHeldScanKeyLocked();
  if (!err) {
    if (speed == 0) {
      err = TapKeyLocked(kIap2KeyPause);
    } else if (speed > 0 && speed <= 1000) {
      err = TapKeyLocked(kIap2KeyPlay);
    } else {
      // A long speed holds its scan key until the next speed, next or previous.
      bool forward = speed > 1000;
      err = m_hid ? m_hid->KeyUserEvent(m_engine, kIap2KeyPressed, forward ? kIap2KeyScanNext : kIap2KeyScanPrevious, 0)
                  : DAXERR_NOT_AVAILABLE;
      if (!err) m_held_scan_key = forward ? kIap2HeldNext : kIap2HeldPrevious;
    }
  }
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

VelmoraError DaxIAP2Device::TapAfterRelease(uint32_t key) {
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = ReleaseHeldScanKeyLocked();
  if (!err) err = TapKeyLocked(key);
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

VelmoraError DaxIAP2Device::NextTrack() { return TapAfterRelease(kIap2KeyScanNext); }

VelmoraError DaxIAP2Device::PreviousTrack() { return TapAfterRelease(kIap2KeyScanPrevious); }

VelmoraError DaxIAP2Device::KeyUserEvent(uint32_t state, uint32_t key, uint32_t value) {
  return m_hid ? m_hid->KeyUserEvent(m_engine, state, key, static_cast<int32_t>(value)) : DAXERR_NOT_AVAILABLE;
}

VelmoraError DaxIAP2Device::SetAudiobookSpeed(int32_t permille) {
  return m_hid ? m_hid->SetAudiobookSpeed(m_engine, permille) : DAXERR_NOT_AVAILABLE;
}

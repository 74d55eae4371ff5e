// The device's media-library access: the one media-library client, the
// libraries the device announced, when the local library is complete
// (browsing ready), and the device's library events relayed to the client.
// The engine's control thread reports; the device core's threads ask.

#include <string.h>

#include "DaxIAP2Device.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2DeviceLibraryLogDescription = {"Velmora/iAP/iAP2/device", "DaxIAP2Device", 0};
const DaxLogEx::Logger s_iap2_device_library_log(kIap2DeviceLibraryLogDescription);

const uint32_t kIap2LibraryUpdateEvent = 21;

}  // namespace

uint32_t DaxIAP2Device::LibraryCount() {
  if (m_library_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_library_mutex);
  uint32_t n = m_libraries.length();
  pthread_mutex_unlock(&m_library_mutex);
  return n;
}

bool DaxIAP2Device::BrowsingReady() {
  if (m_library_mutex_status != 0) return false;
  pthread_mutex_lock(&m_library_mutex);
  bool ready = m_browsing_ready;
  pthread_mutex_unlock(&m_library_mutex);
  return ready;
}

VelmoraError DaxIAP2Device::OnMediaLibraryInformation(const char* name, const char* unique_id, uint8_t type) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnMediaLibraryInformation(%s, %s, %d)", self, name,
         unique_id, type);
  if (type != 0 && type != 2) return DAXERR_INVALID_REQUEST;
  if (type == 0) {
    if (!m_engine.IsDeviceUUIDExpected() && m_state_mutex_status == 0) {
      pthread_mutex_lock(&m_state_mutex);
      m_uuid.assign(unique_id);
      pthread_mutex_unlock(&m_state_mutex);
    }
    m_signal.broadcast_bitwise_or(kReady);
  }
  LibraryEntry entry = {DaxSharedRef<VelmoraIAPMediaLibraryInformation>(), false, -1, 0, 0};
  if (DaxSharedRef<VelmoraIAPMediaLibraryInformation>::Make(&entry.info) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  VelmoraIAPMediaLibraryInformationView view;
  memset(&view, 0, sizeof view);
  view.Name.Present = 1;
  view.Name.Value = name;
  view.UniqueIdentifier.Present = 1;
  view.UniqueIdentifier.Value = unique_id;
  view.Type.Present = 1;
  view.Type.Value = type;
  if (entry.info->Store(view) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  if (m_library_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_library_mutex);
  if (m_libraries.append(entry) != DAX_OK) {
    // Not kept: a client told of it could not start its updates.
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnMediaLibraryInformation: the library %s cannot be kept: %e", self, unique_id,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  IDaxIAPMediaLibraryAccess* client = m_library_client;
  if (!client) {
    pthread_mutex_unlock(&m_library_mutex);
    return DAX_OK;
  }
  m_callback_running = true;
  pthread_mutex_unlock(&m_library_mutex);
  VelmoraError err = client->OnOnMediaLibraryInformation(&entry.info);
  pthread_mutex_lock(&m_library_mutex);
  m_callback_running = false;
  m_library_cond.Broadcast();
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

VelmoraError DaxIAP2Device::OnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>& update) {
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnMediaLibraryUpdate()", static_cast<void*>(this));
  if (m_library_mutex_status != 0 || !update.get()) return DAX_OK;
  pthread_mutex_lock(&m_library_mutex);
  IDaxIAPMediaLibraryAccess* client = m_library_client;
  if (!client) {
    pthread_mutex_unlock(&m_library_mutex);
    return DAX_OK;
  }
  m_callback_running = true;
  pthread_mutex_unlock(&m_library_mutex);
  client->OnOnMediaLibraryUpdate(&update);
  pthread_mutex_lock(&m_library_mutex);
  m_callback_running = false;
  m_library_cond.Broadcast();
  const MediaLibraryUpdateInfo& u = *update.get();
  const char* id = u.MediaLibraryUniqueIdentifier.Present ? u.MediaLibraryUniqueIdentifier.Value : nullptr;
  bool hiding_changed = false;
  for (uint32_t i = 0; id && i < m_libraries.length(); ++i) {
    LibraryEntry& e = m_libraries[i];
    if (!e.info.get() || strcmp(e.info->UniqueIdentifier.Value ? e.info->UniqueIdentifier.Value : "", id) != 0)
      continue;
    ++e.update_count;
    if (u.PlayAllSongsCapable.Present) e.play_all_songs_capable = u.PlayAllSongsCapable.Value;
    if (u.MediaLibraryIsHidingRemoteItems.Present && e.hiding_remote_items != u.MediaLibraryIsHidingRemoteItems.Value) {
      e.hiding_remote_items = u.MediaLibraryIsHidingRemoteItems.Value;
      hiding_changed = true;
    }
  }
  // Media-library mutex, then the events mutex.
  if (hiding_changed) SignalUpdate(kDeviceTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
  pthread_mutex_unlock(&m_library_mutex);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::StartMediaLibraryInformation(IDaxIAPMediaLibraryAccess* client, uint32_t flags) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartMediaLibraryInformation(%p, %u)", self,
         static_cast<void*>(client), flags);
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  if (!client) {
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryInformation: NULL interface pointer received: %e", self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_library_client) {
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryInformation: interface already attached: %e", self, DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  m_library_client = client;
  m_library_flags = flags;
  VelmoraError err = DAX_OK;
  if (!m_info_started) {
    m_libraries.clear();
    err = m_engine.StartMediaLibraryInformation();
    if (err) {
      m_library_client = nullptr;
      m_library_flags = 0;
      pthread_mutex_unlock(&m_library_mutex);
      return err;
    }
    m_info_started = true;
  } else {
    // Announced before this client came: it hears them now.
    for (uint32_t i = 0; i < m_libraries.length(); ++i) {
      err = client->OnOnMediaLibraryInformation(&m_libraries[i].info);
      if (err) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->StartMediaLibraryInformation: OnOnMediaLibraryInformation callback returned %e", self, err);
        pthread_mutex_unlock(&m_library_mutex);
        return err;
      }
    }
  }
  pthread_mutex_unlock(&m_library_mutex);
  VelmoraError np = HandleNowPlayingUpdates(true);
  if (np)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->StartMediaLibraryInformation: Could not restart NowPlayingUpdates: %e", self, np);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::StopMediaLibraryInformation() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopMediaLibraryInformation()", self);
  if (m_library_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_library_mutex);
  if (!m_info_started) {
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StopMediaLibraryInformation: interface not attached: %e", self, DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  while (m_callback_running && m_library_cond.status() == 0) m_library_cond.Wait(&m_library_mutex);
  m_engine.StopMediaLibraryInformation();
  m_info_started = false;
  m_library_client = nullptr;
  m_library_flags = 0;
  pthread_mutex_unlock(&m_library_mutex);
  VelmoraError np = HandleNowPlayingUpdates(false);
  if (np)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->StopMediaLibraryInformation: Could not restart NowPlayingUpdates: %e", self, np);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::SignalMediaLibraryQueryUpdate(uint32_t query_id) {
  SignalUpdate(kQueryTarget, kIap2LibraryUpdateEvent, 0, 0, 0, query_id);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::SetMediaLibraryProgress(const char* uid, uint32_t percent) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->SetMediaLibraryProgress(%s, %u)", self,
         uid ? uid : "<NULL>", percent);
  if (percent > 100 || !uid) return DAXERR_INVALID_ARG;
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  if (!m_library_client) {
    pthread_mutex_unlock(&m_library_mutex);
    return DAXERR_NOT_CONNECTED;
  }
  bool local = false;
  for (uint32_t i = 0; i < m_libraries.length() && !local; ++i) {
    const VelmoraIAPMediaLibraryInformation* info = m_libraries[i].info.get();
    local = info && info->Type.Value == 0 && info->UniqueIdentifier.Value &&
            strcmp(info->UniqueIdentifier.Value, uid) == 0;
  }
  if (m_browsing_ready || percent != 100 || !local) {
    pthread_mutex_unlock(&m_library_mutex);
    return DAX_OK;
  }
  m_browsing_ready = true;
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO,
         "[0x%p]->SetMediaLibraryProgress: medialibrary.browsing_ready=true", self);
  if (m_library_flags & 2)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->SetMediaLibraryProgress: SignalUpdate(DAXIAP2EVENT_DEVICE_CONTAINER) -> browsing ready", self);
  SignalUpdate(kDeviceTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
  if (m_library_flags & 1)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->SetMediaLibraryProgress: SignalUpdate(DAXIAP2EVENT_NOW_PLAYING_CONTAINER) -> NowPlaying playlist "
           "metadata ready",
           self);
  SignalUpdate(kNowPlayingTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
  pthread_mutex_unlock(&m_library_mutex);
  VelmoraError np = HandleNowPlayingUpdates(true);
  if (np)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetMediaLibraryProgress: Could not restart NowPlayingUpdates: %e", self, np);
  return DAX_OK;
}

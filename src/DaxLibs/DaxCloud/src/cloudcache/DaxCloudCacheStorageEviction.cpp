// The cache storage's ways for tracks to leave: expiry purge, eviction when
// space runs out, the track storage's own deletions, and resets.

#include "DaxClock.h"
#include "DaxCloudCacheStorage.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kCacheEvictionLogDescription = {"Velmora/Cloud/Cache/Storage", "DaxCloudCacheStorage", 0};
const DaxLogEx::Logger s_cacheEvictionLog(kCacheEvictionLogDescription);

#define EVICTION_LOG(level, ...) DAXLOG(s_cacheEvictionLog, level, __VA_ARGS__)

}  // namespace

bool DaxCloudCacheStorage::ChooseEvictionCandidate(DaxString* out) {
  if (m_items.empty()) return false;
  DaxArray<DaxString> held;
  if (m_heldTracks) m_heldTracks->GetHeldTracks(&held);
  // Times compare unsigned: an access time of now or later is never chosen.
  uint64_t best = DaxRealTimeSeconds();
  ItemMap::Node* candidate = nullptr;
  for (ItemMap::Node* n = m_items.begin(); n && n != m_items.end(); n = ItemMap::Next(n)) {
    bool is_held = false;
    for (uint32_t i = 0; i < held.length() && !is_held; ++i) is_held = held[i].cmp(n->key) == 0;
    if (is_held) continue;
    if (n->value->atime < best) {
      best = n->value->atime;
      candidate = n;
    }
  }
  if (!candidate) return false;
  return out->assign(candidate->key) == DAX_OK;
}

bool DaxCloudCacheStorage::CannotFitAfterEviction(const DaxString& uid) {
  if (!m_trackIndex) return false;
  dax::shared_ptr<dax::trackstorage::Track> needy = GetTrack(uid, false);
  uint64_t stored = 0, missing = 0;
  if (!needy || needy->QuotaFootprint(&stored, &missing) != DAX_OK) return false;
  // A track of unknown size may still fit: it takes what it can, and the
  // track storage drops it whole when it runs out of room.
  if (missing == 0 || missing == DAX_TRACK_SIZE_UNKNOWN) return false;
  dax::shared_ptr<dax::trackstorage::Quota> quota;
  if (m_trackIndex->GetQuota(&quota) != DAX_OK || !quota) return false;
  DaxArray<DaxString> held;
  if (m_heldTracks) m_heldTracks->GetHeldTracks(&held);
  // The tracks the eviction candidate may be chosen from, as it is chosen.
  uint64_t now = DaxRealTimeSeconds();
  uint64_t freeable = 0;
  for (ItemMap::Node* n = m_items.begin(); n && n != m_items.end(); n = ItemMap::Next(n)) {
    if (n->value->atime >= now || n->key.cmp(uid) == 0) continue;
    bool is_held = false;
    for (uint32_t i = 0; i < held.length() && !is_held; ++i) is_held = held[i].cmp(n->key) == 0;
    if (is_held) continue;
    dax::shared_ptr<dax::trackstorage::Track> track = n->value->track;
    if (!track) track = GetTrack(n->key, false);
    uint64_t bytes = 0, lacking = 0;
    if (track && track->QuotaFootprint(&bytes, &lacking) == DAX_OK) freeable += bytes;
  }
  uint64_t limit = quota->Limit(), used = quota->Used();
  uint64_t room = limit + freeable > used ? limit + freeable - used : 0;
  if (missing <= room) return false;
  EVICTION_LOG(DaxLogEx::LEVEL_WARNING,
               "[0x%p]->OnQuotaExceeded(%s) needs %llu bytes more, evicting could free %llu of %llu: nothing evicted",
               static_cast<void*>(this), uid.c_str(), static_cast<unsigned long long>(missing),
               static_cast<unsigned long long>(freeable), static_cast<unsigned long long>(limit));
  return true;
}

VelmoraError DaxCloudCacheStorage::DeleteTrack(const DaxString& uid, bool from_track_storage) {
  for (;;) {
    ItemMap::Node* node = m_items.Find(uid);
    if (!node || node == m_items.end()) return DAX_OK;
    CacheItemRef item = node->value;
    EVICTION_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->DeleteTrack() UID %s", static_cast<void*>(this), uid.c_str());
    // A failed row removal leaves a row that the next start removes.
    VelmoraError removed = m_database.RemoveItem(item->uid.c_str());
    // A removal that needs room evicts first, and an eviction lets go of
    // the mutex: this entry may have gone meanwhile (the eviction may even
    // have chosen this very track), so it is looked up again, not erased
    // through the node found before.
    node = m_items.Find(uid);
    if (!node || node == m_items.end()) return DAX_OK;
    if (node->value.get() != item.get()) continue;
    m_items.Erase(node);
    // The track storage calls OnDeleteTrack, which takes the mutex, from
    // its deletion.
    pthread_mutex_unlock(&m_mutex);
    if (from_track_storage && m_trackIndex) {
      dax::basic_string key;
      if (key.assign(uid) == DAX_OK) m_trackIndex->DeleteTrack(key);
    }
    pthread_mutex_lock(&m_mutex);
    // A removal that lacked room gets it once the track's bytes are gone.
    if (removed == DAXERR_QUOTA_FULL && from_track_storage) m_database.RemoveItem(item->uid.c_str());
    item.reset();
  }
}

VelmoraError DaxCloudCacheStorage::PurgeCache() {
  EVICTION_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->PurgeCache()", static_cast<void*>(this));
  uint64_t now = DaxRealTimeSeconds();
  // Each deletion lets go of the mutex: the walk starts again after it.
  for (;;) {
    ItemMap::Node* expired = nullptr;
    for (ItemMap::Node* n = m_items.begin(); n && n != m_items.end(); n = ItemMap::Next(n)) {
      if (now > n->value->expires) {
        expired = n;
        break;
      }
    }
    if (!expired) return DAX_OK;
    DaxString uid;
    if (uid.assign(expired->key) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    DeleteTrack(uid, true);
  }
}

VelmoraError DaxCloudCacheStorage::PurgeCacheLocked() {
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  VelmoraError err = PurgeCache();
  pthread_mutex_unlock(&m_mutex);
  return err;
}

bool DaxCloudCacheStorage::HandleNotEnoughSpace() {
  EVICTION_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->HandleNotEnoughSpace()", static_cast<void*>(this));
  // Removing the evicted row may itself need room; asking for room again
  // from inside this eviction would choose the same track (still in the
  // map) and recurse until the stack runs out. That removal fails instead
  // and is tried again once the track's bytes are gone.
  pthread_t self = pthread_self();
  if (m_evicting && pthread_equal(m_evictingThread, self)) return false;
  DaxString uid;
  if (!ChooseEvictionCandidate(&uid)) return false;
  bool was_evicting = m_evicting;
  pthread_t previous = m_evictingThread;
  m_evicting = true;
  m_evictingThread = self;
  DeleteTrack(uid, true);
  m_evicting = was_evicting;
  m_evictingThread = previous;
  return true;
}

void DaxCloudCacheStorage::OnAddTrack(const dax::basic_string& uid) {
  EVICTION_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->OnAddTrack(%s)", static_cast<void*>(this), uid.c_str());
}

void DaxCloudCacheStorage::OnDeleteTrack(const dax::basic_string& uid) {
  EVICTION_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->OnDeleteTrack(%s)", static_cast<void*>(this), uid.c_str());
  if (m_mutexStatus != 0) return;
  pthread_mutex_lock(&m_mutex);
  DeleteTrack(uid, false);
  pthread_mutex_unlock(&m_mutex);
}

VelmoraError DaxCloudCacheStorage::OnQuotaExceeded(const dax::basic_string& uid, dax::basic_string* give_up) {
  EVICTION_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->OnQuotaExceeded(%s)", static_cast<void*>(this), uid.c_str());
  if (!give_up || m_mutexStatus != 0) return 2;
  pthread_mutex_lock(&m_mutex);
  DaxString candidate, needy;
  bool found = ChooseEvictionCandidate(&candidate);
  // A track that would not fit even so gives up no other.
  if (found && (needy.assign(uid.c_str()) != DAX_OK || CannotFitAfterEviction(needy))) found = false;
  if (found && give_up->assign(candidate) != DAX_OK) found = false;
  pthread_mutex_unlock(&m_mutex);
  return found ? DAX_OK : 2;
}

VelmoraError DaxCloudCacheStorage::ResetItems(const DaxString& service_id, const DaxString& user_id,
                                              bool incomplete_only) {
  EVICTION_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->ResetItems(%s, %s, %s)", static_cast<void*>(this), service_id.c_str(),
               user_id.c_str(), incomplete_only ? "partial" : "all");
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  DaxArray<DaxString> uids;
  VelmoraError err = DAX_OK;
  for (ItemMap::Node* n = m_items.begin(); !err && n && n != m_items.end(); n = ItemMap::Next(n)) {
    const CacheItem& item = *n->value;
    if (item.serviceid.cmp(service_id) != 0 || item.userid.cmp(user_id) != 0) continue;
    if (incomplete_only) {
      // An item read from the database holds no track yet: its track is
      // looked up by uid, as the transfer state does.
      dax::shared_ptr<dax::trackstorage::Track> track = item.track;
      if (!track) track = GetTrack(item.uid, false);
      if (track && track->IsComplete()) continue;
    }
    uint32_t at = uids.length();
    err = uids.resize(at + 1);
    if (!err) err = uids[at].assign(n->key);
  }
  for (uint32_t i = 0; !err && i < uids.length(); ++i) {
    err = DeleteTrack(uids[i], true);
    if (err)
      EVICTION_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p] ResetItems(): cannot delete track %s", static_cast<void*>(this),
                   uids[i].c_str());
  }
  pthread_mutex_unlock(&m_mutex);
  return err;
}

// The prefetching track queue: providers, their walks over the next
// tracks, the queue of tracks to cache and the held-track snapshot.

#include "DaxCloudCacheTrackQueue.h"

#include <time.h>

#include "DaxCloudCacheStorage.h"
#include "DaxHTTPConnectionTracker.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kTrackQueueLogDescription = {"Velmora/Cloud/Cache/TrackQueue", "DaxCloudCacheTrackQueue",
                                                         0};
const DaxLogEx::Logger s_trackQueueLog(kTrackQueueLogDescription);

#define QUEUE_LOG(level, ...) DAXLOG(s_trackQueueLog, level, __VA_ARGS__)

// Each wait on a provider: connecting, sending, and its answer.
const uint32_t kTrackQueueProviderTimeoutMs = 30000;
// Track events waiting for the prefetcher; beyond this a provider that
// stopped answering would let them grow without end, so newer ones are
// dropped (with a warning).
const uint32_t kTrackQueueMaxQueuedEvents = 4096;

// Scope lock for either of the class's mutexes, so each early return releases it. Code that must
// let go of m_mutex in mid-function, around a request, calls pthread_mutex_unlock and
// pthread_mutex_lock itself.
class TrackQueueLock {
 public:
  explicit TrackQueueLock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
  ~TrackQueueLock() { pthread_mutex_unlock(m_mutex); }
  TrackQueueLock(const TrackQueueLock&) = delete;
  TrackQueueLock& operator=(const TrackQueueLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

// Grows the list first and fills the new slot in place. When an assign fails the slot is taken off
// again, so the list has its old length and no half-filled track.
VelmoraError AppendHeldTrack(DaxArray<HeldTrack>* list, const DaxString& cursor, const DaxString& uid) {
  uint32_t n = list->length();
  VelmoraError err = list->resize(n + 1);
  if (err) return err;
  if ((err = (*list)[n].cursor.assign(cursor)) || (err = (*list)[n].uid.assign(uid))) {
    list->resize(n);
    return err;
  }
  return DAX_OK;
}

// Stops at the first failure and leaves the tracks appended so far in the list, so callers must
// not take an error to mean an unchanged list.
VelmoraError AppendHeldTracks(DaxArray<HeldTrack>* list, const DaxArray<HeldTrack>& more) {
  for (uint32_t i = 0; i < more.length(); ++i) {
    VelmoraError err = AppendHeldTrack(list, more[i].cursor, more[i].uid);
    if (err) return err;
  }
  return DAX_OK;
}

VelmoraError CopyHeldTrack(HeldTrack* to, const HeldTrack& from) {
  VelmoraError err = to->cursor.assign(from.cursor);
  if (!err) err = to->uid.assign(from.uid);
  return err;
}

// Both halves are needed: the cursor to ask the provider what follows, the uid to ask the storage
// for the state. A track with just one of them counts as none.
bool IsTrackQueueTrackEmpty(const HeldTrack& track) { return track.cursor.empty() || track.uid.empty(); }

}  // namespace

// The API methods change these fields under m_mutex, while the prefetcher works on a copy in a
// ProviderWalk and writes it back afterwards. Only the prefetcher takes providers out of
// m_providers; other threads set removeRequested.
struct DaxCloudCacheTrackQueue::TrackProvider {
  uint64_t serial = 0;      ///< never reused: the identity a pass checks after an unlocked request
  uint64_t generation = 0;  ///< counts updates; an answer to an older one is dropped
  DaxString id;
  DaxString callbackUrl;
  bool pending = false;
  bool removeRequested = false;
  HeldTrack current;  ///< cursor and uid
  HeldTrack last;     ///< lastCursor and lastUid: the track last handed out
  uint32_t lookaheadCount = 0;
  uint32_t cachedCount = 0;
  uint32_t prefetchLimit = 0;
  DaxArray<HeldTrack> heldTracks;
};

// A provider has at most one entry, since ProcessProvider removes the old one before it appends
// another. Entries are tied to their provider by serial, because two providers may share an id.
struct DaxCloudCacheTrackQueue::QueueEntry {
  uint64_t providerSerial = 0;
  DaxString providerId;
  DaxString url;
  HeldTrack track;
  uint32_t lookaheadCount = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  uint64_t sequence = 0;  ///< ties of equal times keep the order they were queued in
};

// Holds copies of everything the request needs, so the event can be sent without the lock even
// after its provider was updated or removed.
struct DaxCloudCacheTrackQueue::TrackEventTarget {
  ProviderRequestState provider;
  HeldTrack track;
  DaxTrackEventRecord event;
};

// A provider's walk, run by the prefetcher with no lock held: a copy of
// what it needs, and what it found.
struct DaxCloudCacheTrackQueue::ProviderWalk {
  uint64_t serial = 0;
  uint64_t generation = 0;
  ProviderRequestState state;
  HeldTrack current;
  HeldTrack last;
  DaxArray<HeldTrack> walkedPast;  ///< cached tracks passed, to be held
  HeldTrack out;                   ///< the track to queue, empty for none
  DaxString outUrl;
  bool keepPending = false;
  VelmoraError result = DAX_OK;
};

// A status of -1 marks a mutex that does not exist yet, and the methods test it before locking.
// Serials start at 1, so the default 0 in a new struct matches no registered provider.
DaxCloudCacheTrackQueue::DaxCloudCacheTrackQueue()
    : m_storage(nullptr),
      m_tracker(nullptr),
      m_mutexStatus(-1),
      m_workPending(false),
      m_stopRequested(false),
      m_nextSerial(1),
      m_snapshotMutexStatus(-1) {
  m_config.defaultPrefetchLimit = 0;
  m_config.maxLookAhead = 0;
}

// The threads have to be gone before the mutexes they lock are destroyed, and the tracker goes
// last because the prefetcher's requests run on it. Delete returns early when m_mutex was never
// made, hence the separate status checks here.
DaxCloudCacheTrackQueue::~DaxCloudCacheTrackQueue() {
  Delete();
  m_downloader.Delete();
  if (m_mutexStatus == 0) pthread_mutex_destroy(&m_mutex);
  if (m_snapshotMutexStatus == 0) pthread_mutex_destroy(&m_snapshotMutex);
  if (m_tracker) m_tracker->Delete();
}

// Builds things in the order they depend on each other, with the thread last because it uses all
// the rest at once. A failure leaves the finished parts for the destructor. Once m_mutex exists a
// further Create is refused, also after a failed Create or after Delete.
VelmoraError DaxCloudCacheTrackQueue::Create(DaxCloudCacheStorage* storage, const TrackQueueConfig& config) {
  if (m_mutexStatus == 0) return DAXERR_NOT_AVAILABLE;
  m_mutexStatus = pthread_mutex_init(&m_mutex, nullptr);
  if (m_mutexStatus != 0) {
    m_mutexStatus = -1;
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_wakeUp.Create() != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = DaxHTTPConnectionTracker::Create(&m_tracker);
  if (err) return err;
  m_snapshotMutexStatus = pthread_mutex_init(&m_snapshotMutex, nullptr);
  if (m_snapshotMutexStatus != 0) {
    m_snapshotMutexStatus = -1;
    return DAXERR_OUT_OF_MEMORY;
  }
  m_tracker->SetConnectTimeout(kTrackQueueProviderTimeoutMs);
  m_tracker->SetReceiveTimeout(kTrackQueueProviderTimeoutMs);
  m_tracker->SetSendTimeout(kTrackQueueProviderTimeoutMs);
  m_storage = storage;
  if (m_config.serverUrl.assign(config.serverUrl)) return DAXERR_OUT_OF_MEMORY;
  m_config.defaultPrefetchLimit = config.defaultPrefetchLimit;
  m_config.maxLookAhead = config.maxLookAhead;
  // The queue passes itself as the listener, so finished downloads come back through
  // OnTrackDownloadFinished.
  if ((err = m_downloader.Create(m_config, this, 0))) return err;
  m_stopRequested = false;
  if (m_thread.init(&DaxCloudCacheTrackQueue::ThreadProc, this, "Prefetcher::ThreadProc", 0) != DAX_OK) {
    QUEUE_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->Create() Failed to createthread", static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// The order matters: cancelling the tracker first frees a prefetcher stuck in a request, and the
// flag set under m_mutex then keeps it from waiting again. The mutexes stay, so later calls still
// find them.
VelmoraError DaxCloudCacheTrackQueue::Delete() {
  if (m_mutexStatus != 0) return DAX_OK;
  // A request in progress ends at once, and none starts after.
  if (m_tracker) m_tracker->Cancel();
  {
    TrackQueueLock lock(&m_mutex);
    m_stopRequested = true;
    if (m_wakeUp.status() == 0) m_wakeUp.Broadcast();
  }
  // Joined with m_mutex free, because the prefetcher must take it again to see the stop flag. The
  // downloader is deleted only afterwards, since until then the prefetcher could still start a
  // download.
  if (m_thread.running()) m_thread.wait_thread();
  m_downloader.Delete();
  if (m_snapshotMutexStatus == 0) {
    TrackQueueLock lock(&m_snapshotMutex);
    m_snapshot.clear();
  }
  return DAX_OK;
}

// Call with m_mutex held. The flag makes the wake-up last: a signal sent while the prefetcher is
// busy with an unlocked request wakes nobody, but Run tests the flag before it waits.
void DaxCloudCacheTrackQueue::Signal() {
  m_workPending = true;
  m_wakeUp.Signal();
}

VelmoraError DaxCloudCacheTrackQueue::RegisterProvider(const DaxString& provider_id, const DaxString& callback_url) {
  QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->RegisterProvider(id: %s, callback_url: %s)", static_cast<void*>(this),
            provider_id.c_str(), callback_url.c_str());
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  // Filled in before the lock is taken, to keep the locked part short. As pending starts false,
  // the provider is left alone until UpdateProvider gives it a position.
  dax::shared_ptr<TrackProvider> provider = dax::shared_ptr<TrackProvider>::make();
  if (!provider || provider->id.assign(provider_id) || provider->callbackUrl.assign(callback_url))
    return DAXERR_OUT_OF_MEMORY;
  TrackQueueLock lock(&m_mutex);
  provider->serial = m_nextSerial++;
  return m_providers.append(provider);
}

VelmoraError DaxCloudCacheTrackQueue::UnregisterProvider(const DaxString& provider_id) {
  QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->UnregisterProvider(id: %s)", static_cast<void*>(this), provider_id.c_str());
  if (m_mutexStatus != 0) return DAX_OK;
  TrackQueueLock lock(&m_mutex);
  // Only marks the providers. The prefetcher may be in an unlocked walk with an index into
  // m_providers, so it does the removing itself in ProcessProvider.
  for (uint32_t i = 0; i < m_providers.length(); ++i)
    if (m_providers[i]->id.cmp(provider_id) == 0) m_providers[i]->removeRequested = true;
  Signal();
  return DAX_OK;
}

VelmoraError DaxCloudCacheTrackQueue::UpdateProvider(const DaxString& provider_id, const DaxString& cursor,
                                                     const DaxString& uid, const DaxCloudCommon::CacheInfo& info) {
  QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->UpdateProvider(id: %s, cursor: %s, uid: %s, prefetch_limit: %d)",
            static_cast<void*>(this), provider_id.c_str(), cursor.c_str(), uid.c_str(), info.prefetchLimit);
  if (m_mutexStatus != 0) return DAX_OK;
  TrackQueueLock lock(&m_mutex);
  for (uint32_t i = 0; i < m_providers.length(); ++i) {
    TrackProvider* p = m_providers[i].get();
    if (p->id.cmp(provider_id) != 0) continue;
    // The new held list is built aside and swapped in only once the copies have succeeded. It
    // starts over with the reported position alone; tracks held for the old position are let go.
    DaxArray<HeldTrack> held;
    VelmoraError err = AppendHeldTrack(&held, cursor, uid);
    if (!err) err = p->current.cursor.assign(cursor);
    if (!err) err = p->current.uid.assign(uid);
    if (err) return err;
    p->heldTracks.swap(held);
    p->lookaheadCount = 0;
    p->cachedCount = 0;
    // Any negative limit means "none given"; read as unsigned it would
    // allow four billion tracks.
    p->prefetchLimit =
        info.prefetchLimit < 0 ? m_config.defaultPrefetchLimit : static_cast<uint32_t>(info.prefetchLimit);
    // Forgetting the last track handed out lets a track that failed before be tried once more
    // after an update. The new generation makes ProcessProvider drop the result of a walk that is
    // still running for the old position.
    p->last.cursor.clear();
    p->last.uid.clear();
    p->generation++;
    p->pending = true;
    Signal();
    break;
  }
  return DAX_OK;
}

// Unlike UpdateProvider this keeps the position, counts and last track, so the next walk goes on
// from where it stood and can tell that the same track came back uncached. Given the lock order,
// the downloader must not hold its own mutex when it calls this.
VelmoraError DaxCloudCacheTrackQueue::OnTrackDownloadFinished(const DaxString& provider_id) {
  QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->OnTrackDownloadFinished(providerid: %s)", static_cast<void*>(this),
            provider_id.c_str());
  if (m_mutexStatus != 0) return DAX_OK;
  TrackQueueLock lock(&m_mutex);
  for (uint32_t i = 0; i < m_providers.length(); ++i) {
    if (m_providers[i]->id.cmp(provider_id) == 0) {
      m_providers[i]->pending = true;
      break;
    }
  }
  Signal();
  return DAX_OK;
}

VelmoraError DaxCloudCacheTrackQueue::Pause(bool pause) {
  QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->Pause(pause: %d)", static_cast<void*>(this), pause ? 1 : 0);
  m_downloader.Pause(pause);
  if (pause && m_storage) {
    // The cancelled player no longer reads, but the track storage's fetch
    // of what it was reading would go on storing from the origin: pausing
    // means nothing more is fetched. Resuming reads from the first byte
    // not held.
    DaxString client, any;
    if (client.assign(DaxCloudCacheDownloader::ClientId()) == DAX_OK)
      m_storage->CancelRequests(client, any, any, any);
  }
  if (!pause && m_mutexStatus == 0) {
    TrackQueueLock lock(&m_mutex);
    m_wakeUp.Signal();
  }
  return DAX_OK;
}

// Appends to what out already holds. Only the snapshot mutex is taken, so the result is the state
// at the last publishing and may trail the providers.
VelmoraError DaxCloudCacheTrackQueue::CopyHeldTracks(DaxArray<HeldTrack>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_snapshotMutexStatus != 0) return DAX_OK;
  TrackQueueLock lock(&m_snapshotMutex);
  return AppendHeldTracks(out, m_snapshot);
}

void DaxCloudCacheTrackQueue::NotifyTrackEvent(const DaxString& uid, const DaxTrackEventRecord& event) {
  if (m_mutexStatus != 0) return;
  TrackQueueLock lock(&m_mutex);
  if (m_stopRequested) return;
  for (uint32_t i = 0; i < m_providers.length(); ++i) {
    TrackProvider* p = m_providers[i].get();
    // Points into the provider's own data and is valid only while m_mutex is held, which is why
    // the track is copied into the target below.
    const HeldTrack* hit = nullptr;
    for (uint32_t k = 0; k < p->heldTracks.length() && !hit; ++k) {
      if (p->heldTracks[k].uid.cmp(uid) == 0) hit = &p->heldTracks[k];
      else if (!p->last.uid.empty() && p->last.uid.cmp(uid) == 0) hit = &p->last;
    }
    if (!hit) continue;
    // Checked for each matching provider, not once per call: with 4095 events waiting and two
    // providers holding the track, the first gets its event and the second does not.
    if (m_trackEvents.length() >= kTrackQueueMaxQueuedEvents) {
      QUEUE_LOG(DaxLogEx::LEVEL_WARNING, "[%p]->NotifyTrackEvent() %u events wait already; event for %s dropped",
                static_cast<void*>(this), m_trackEvents.length(), uid.c_str());
      return;
    }
    dax::shared_ptr<TrackEventTarget> target = dax::shared_ptr<TrackEventTarget>::make();
    if (!target || target->provider.id.assign(p->id) || target->provider.callbackUrl.assign(p->callbackUrl) ||
        CopyHeldTrack(&target->track, *hit) || m_trackEvents.append(target))
      return;
    target->event = event;
  }
  if (m_trackEvents.length()) Signal();
}

VelmoraError DaxCloudCacheTrackQueue::GetCachedState(const DaxString& uid, int32_t* state) {
  if (!m_storage) return DAXERR_NOT_AVAILABLE;
  ResourceTransferState transfer = {0, 0, 0, 0};
  VelmoraError err = m_storage->GetTransferState(uid, &transfer);
  if (!err) *state = transfer.TransferState;
  return err;
}

int32_t DaxCloudCacheTrackQueue::ThreadProc(void* self) { return static_cast<DaxCloudCacheTrackQueue*>(self)->Run(); }

// One pass sends the waiting events, processes the providers, publishes the held tracks, points
// the downloader at the best entry and then waits. m_mutex is held except where the called methods
// release it. The first pass runs without waiting for a signal.
int32_t DaxCloudCacheTrackQueue::Run() {
  pthread_mutex_lock(&m_mutex);
  for (;;) {
    SendQueuedTrackEvents();
    bool changed = false;
    // Goes from the end to the start, so removing provider i does not shift those still to be
    // visited. A provider registered during an unlocked walk lands behind i and is seen in the
    // next pass.
    for (uint32_t i = m_providers.length(); i-- > 0 && !m_stopRequested;) {
      if (i >= m_providers.length()) continue;  // cannot shrink under us, but stay safe
      changed |= ProcessProvider(i);
    }
    if (m_stopRequested) break;
    if (changed && PublishHeldTracks()) {
      QUEUE_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->Prefetcher() no memory for the held tracks", static_cast<void*>(this));
    }
    if (m_entries.length() == 0) {
      m_downloader.DownloadCancel();
    } else {
      SortEntries();
      for (uint32_t i = 0; i < m_entries.length(); ++i)
        QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ProcessUpdate(): queue[%zu] = %s, provider = %s",
                  static_cast<void*>(this), static_cast<size_t>(i), m_entries[i]->track.cursor.c_str(),
                  m_entries[i]->providerId.c_str());
      // Reached on each pass that has entries, also when the head has not changed. The entries are
      // changed by this thread alone, so the pointer stays good during the call.
      const QueueEntry* head = m_entries[0].get();
      m_downloader.DownloadInit(head->track, head->url, head->providerId);
    }
    while (!m_workPending && !m_stopRequested) m_wakeUp.Wait(&m_mutex);
    if (m_stopRequested) break;
    // Cleared before the next pass begins, not after it, so work signalled while that pass has the
    // mutex released leads to another pass instead of a wait.
    m_workPending = false;
  }
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

void DaxCloudCacheTrackQueue::SendQueuedTrackEvents() {
  while (m_trackEvents.length() && !m_stopRequested) {
    // The event is taken off the queue before the mutex is released and the local pointer keeps it
    // alive. It is sent once and not queued again if sending fails. Events that arrive meanwhile
    // are sent by the same loop.
    dax::shared_ptr<TrackEventTarget> target = m_trackEvents[0];
    m_trackEvents.remove(0, 1);
    pthread_mutex_unlock(&m_mutex);
    DaxCloudCacheProviderClient client(m_tracker, m_config.maxLookAhead);
    client.SendTrackEvent(target->provider, target->track, target->event);
    pthread_mutex_lock(&m_mutex);
  }
}

// Processes provider index (queue mutex held; released around the walk).
// True when the held tracks or the entries changed.
bool DaxCloudCacheTrackQueue::ProcessProvider(uint32_t index) {
  // This reference keeps the provider alive during the unlocked walk, and when it is removed from
  // m_providers just below.
  dax::shared_ptr<TrackProvider> provider = m_providers[index];
  TrackProvider* p = provider.get();
  if (!p->pending && !p->removeRequested) return false;
  if (p->removeRequested) {
    QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->Removing provider (providerid: %s)", static_cast<void*>(this),
              p->id.c_str());
    m_providers.remove(index, 1);
    RemoveEntriesOf(p->serial);
    return true;
  }
  QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ProcessUpdate(providerid: %s)", static_cast<void*>(this), p->id.c_str());
  ProviderWalk walk;
  walk.serial = p->serial;
  walk.generation = p->generation;
  walk.state.lookaheadCount = p->lookaheadCount;
  walk.state.cachedCount = p->cachedCount;
  walk.state.prefetchLimit = p->prefetchLimit;
  if (walk.state.id.assign(p->id) || walk.state.callbackUrl.assign(p->callbackUrl) ||
      CopyHeldTrack(&walk.current, p->current) || CopyHeldTrack(&walk.last, p->last))
    return false;  // no memory: the provider stays pending for the next pass

  pthread_mutex_unlock(&m_mutex);
  ProcessUpdate(&walk);
  pthread_mutex_lock(&m_mutex);

  // Only an answer to the provider as it still stands is applied: one
  // that was removed or updated meanwhile is processed afresh.
  if (m_stopRequested || p->removeRequested || p->generation != walk.generation) return false;
  // Compares addresses, which is sound because the reference held above keeps this address from
  // being reused by a newly registered provider.
  bool still_registered = false;
  for (uint32_t i = 0; i < m_providers.length() && !still_registered; ++i)
    still_registered = m_providers[i].get() == p;
  if (!still_registered) return false;
  if (AppendHeldTracks(&p->heldTracks, walk.walkedPast) || CopyHeldTrack(&p->current, walk.current) ||
      CopyHeldTrack(&p->last, walk.last))
    return false;
  p->lookaheadCount = walk.state.lookaheadCount;
  p->cachedCount = walk.state.cachedCount;
  p->prefetchLimit = walk.state.prefetchLimit;
  // After a failed request keepPending is false: the provider then rests until its next update or
  // finished download, and is not asked again on each wake-up.
  p->pending = walk.keepPending;
  for (uint32_t k = 0; k < p->heldTracks.length(); ++k)
    QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ProcessUpdate() : Currently holding track[%zu] %s, %s",
              static_cast<void*>(this), static_cast<size_t>(k), p->heldTracks[k].cursor.c_str(),
              p->heldTracks[k].uid.c_str());
  // The old entry goes even when the walk found nothing new, so a track that is done or has failed
  // is not downloaded again.
  RemoveEntriesOf(p->serial);
  if (IsTrackQueueTrackEmpty(walk.out)) return true;
  QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ProcessUpdate(providerid: %s) -> (cursor: %s, uid: %s, url: %s)",
            static_cast<void*>(this), p->id.c_str(), walk.out.cursor.c_str(), walk.out.uid.c_str(),
            walk.outUrl.c_str());
  dax::shared_ptr<QueueEntry> entry = dax::shared_ptr<QueueEntry>::make();
  if (!entry || entry->providerId.assign(p->id) || entry->url.assign(walk.outUrl) ||
      CopyHeldTrack(&entry->track, walk.out)) {
    QUEUE_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->ProcessUpdate() no memory for a queue entry", static_cast<void*>(this));
    return true;
  }
  entry->providerSerial = p->serial;
  entry->lookaheadCount = p->lookaheadCount;
  struct timespec now;
  // The monotonic clock keeps the order of entries correct when the wall clock is changed. The
  // sequence comes from the same counter as the serials; only its growth matters.
  clock_gettime(CLOCK_MONOTONIC, &now);
  entry->seconds = now.tv_sec;
  entry->nanoseconds = now.tv_nsec;
  entry->sequence = m_nextSerial++;
  if (m_entries.append(entry))
    QUEUE_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->ProcessUpdate() no memory for a queue entry", static_cast<void*>(this));
  return true;
}

// The walk of one provider, run with no lock held.
void DaxCloudCacheTrackQueue::ProcessUpdate(ProviderWalk* walk) {
  // Without a position there is nothing to ask. The provider stays pending but does not wake the
  // thread by itself, so this cannot spin.
  if (IsTrackQueueTrackEmpty(walk->current)) {
    walk->keepPending = true;
    return;
  }
  DaxCloudCacheProviderClient client(m_tracker, m_config.maxLookAhead);
  HeldTrack next;
  DaxString url;
  // Example: from A the provider names B, which is complete, then C, which is not, with scanned 1
  // each time. B goes to walkedPast and becomes current, both counts rise by 1, and C goes to out.
  // C's scanned is not added; the next walk asks from B again and counts C once it is complete.
  for (;;) {
    uint32_t scanned = 0;
    next.cursor.clear();
    next.uid.clear();
    url.clear();
    VelmoraError err = client.RequestNextTrack(&walk->state, walk->current.cursor, &next, &url, &scanned);
    if (err) {
      walk->result = err;
      return;
    }
    int32_t state = 0;
    err = GetCachedState(next.uid, &state);
    if (err) {
      QUEUE_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->GetCachedState() -> item %s failed with %e", static_cast<void*>(this),
                next.uid.c_str(), err);
      // A track whose state cannot be read is treated as not cached and may be queued.
      break;
    }
    QUEUE_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->GetCachedState() -> item %s state %d", static_cast<void*>(this),
              next.uid.c_str(), state);
    if (state != 3) break;
    if ((err = AppendHeldTrack(&walk->walkedPast, next.cursor, next.uid))) {
      walk->result = err;
      walk->keepPending = true;
      return;
    }
    DaxTrackEventRecord cached = {3, 10000, 10000, 0, {0, 0}};
    // Sent directly and not through m_trackEvents, since the walk already runs without a lock. No
    // download will take place that could report this track.
    client.SendTrackEvent(walk->state, next, cached);
    if (CopyHeldTrack(&walk->current, next)) {
      walk->keepPending = true;
      return;
    }
    walk->state.lookaheadCount += scanned;
    walk->state.cachedCount += 1;
  }
  // Guards against an endless retry: if C was handed out and its download ended without completing
  // it, the next walk meets C again, finds it equal to last and queues nothing.
  if (next.uid.cmp(walk->last.uid) != 0) {
    if (CopyHeldTrack(&walk->last, next) || CopyHeldTrack(&walk->out, next) || walk->outUrl.assign(url)) {
      walk->out.cursor.clear();
      walk->out.uid.clear();
    }
  } else {
    QUEUE_LOG(DaxLogEx::LEVEL_DEBUG,
              "[%p]->ProcessUpdate() : Track (id: %s, uid: %s) has been previously cached without success. Aborting.",
              static_cast<void*>(this), next.cursor.c_str(), next.uid.c_str());
  }
}

// Collects under m_mutex but swaps under the snapshot mutex, with m_mutex released between, so the
// two are not held together. When memory runs out the old snapshot stays. A track held by two
// providers appears twice.
VelmoraError DaxCloudCacheTrackQueue::PublishHeldTracks() {
  DaxArray<HeldTrack> all;
  for (uint32_t i = 0; i < m_providers.length(); ++i) {
    VelmoraError err = AppendHeldTracks(&all, m_providers[i]->heldTracks);
    if (err) return err;
  }
  // The snapshot's readers (evictions) never wait for the queue mutex.
  pthread_mutex_unlock(&m_mutex);
  {
    TrackQueueLock lock(&m_snapshotMutex);
    m_snapshot.swap(all);
  }
  pthread_mutex_lock(&m_mutex);
  return DAX_OK;
}

// Fewest tracks ahead comes first, then the earlier time, then the lower sequence. Look-ahead 2 at
// second 5, 0 at second 9 and 0 at second 7 end up as 0 at 7, 0 at 9, 2 at 5.
void DaxCloudCacheTrackQueue::SortEntries() {
  // Few entries (one per provider): an insertion sort keeps it simple.
  for (uint32_t i = 1; i < m_entries.length(); ++i) {
    for (uint32_t k = i; k > 0; --k) {
      const QueueEntry* a = m_entries[k - 1].get();
      const QueueEntry* b = m_entries[k].get();
      bool b_first = b->lookaheadCount != a->lookaheadCount ? b->lookaheadCount < a->lookaheadCount
                     : b->seconds != a->seconds             ? b->seconds < a->seconds
                     : b->nanoseconds != a->nanoseconds     ? b->nanoseconds < a->nanoseconds
                                                            : b->sequence < a->sequence;
      if (!b_first) break;
      dax::shared_ptr<QueueEntry> held = m_entries[k];
      m_entries[k] = m_entries[k - 1];
      m_entries[k - 1] = held;
    }
  }
}

// Runs backwards so that a removal does not skip the entry after it.
void DaxCloudCacheTrackQueue::RemoveEntriesOf(uint64_t serial) {
  for (uint32_t i = m_entries.length(); i-- > 0;)
    if (m_entries[i]->providerSerial == serial) m_entries.remove(i, 1);
}

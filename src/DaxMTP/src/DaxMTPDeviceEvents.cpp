// The MTP device object's events: subscriptions, the signals the link's
// event handlers queue, their coalescing into notifications on the device
// thread, and reading byte ranges of files.
#include <new>

#include "DaxClock.h"
#include "DaxMTPDevice.h"
#include "DaxMTPDeviceLog.h"
#include "DaxMTPMutexLock.h"
#include "DaxMetaNames.h"

namespace {

// A queued notification goes out once its sink has seen no new signal for the quiet time, or once
// the longest time has passed since its first signal, whichever comes first. The second limit
// keeps a long copy from postponing it forever.
constexpr uint64_t kMtpEventsQuietMs = 500;
constexpr uint64_t kMtpEventsLongestMs = 5000;
constexpr uint32_t kMtpEventsEcError = 15;
constexpr uint32_t kMtpEventsEcMetadata = 21;

// Binary search over the half-open range [low, high). The array must be in ascending order, which
// RecordChildren ensures for children lists; an empty array gives false.
bool MtpEventsSortedContains(const DaxMTPIdArray& sorted, uint32_t value) {
  uint32_t low = 0, high = sorted.length();
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (sorted[mid] < value)
      low = mid + 1;
    else if (sorted[mid] > value)
      high = mid;
    else
      return true;
  }
  return false;
}

// Sorts ascending in place: builds a max-heap, then repeatedly swaps the largest value to the end
// of the shrinking heap.
void MtpEventsSort(uint32_t* values, uint32_t count) {
  // Heap sort: no recursion and no extra memory for device-sized lists.
  auto sift = [values](uint32_t start, uint32_t end) {
    // Expects both subtrees below start to be heaps already, and moves the value at start down
    // until neither child is larger. end is exclusive, so values already sorted behind the heap
    // stay untouched.
    uint32_t root = start;
    while (2 * root + 1 < end) {
      uint32_t child = 2 * root + 1;
      if (child + 1 < end && values[child] < values[child + 1]) ++child;
      if (values[root] >= values[child]) return;
      uint32_t t = values[root];
      values[root] = values[child];
      values[child] = t;
      root = child;
    }
  };
  // Besides saving work, this keeps count - 1 below from wrapping around when count is 0.
  if (count < 2) return;
  // Starts at the last node that has a child and goes back to the root; with 5 values that is
  // index 1, then 0. The decrement inside the condition lets the unsigned index stop after 0.
  for (uint32_t i = count / 2; i-- > 0;) sift(i, count);
  for (uint32_t end = count - 1; end > 0; --end) {
    uint32_t t = values[0];
    values[0] = values[end];
    values[end] = t;
    sift(0, end);
  }
}

}  // namespace

// -- handlers (the link's threads) ------------------------------------------------

void DaxMTPDevice::PostUpdatesSignalImpl(uint32_t storage, uint32_t handle, bool added) {
  // The caller holds m_mutex. An object signal carries storage 0 and a storage signal carries
  // handle 0; GetHitSubscribe tells the two apart by these zeros.
  UpdatedSignal signal = {storage, handle, static_cast<uint8_t>(added ? 1 : 0)};
  // Without memory the signal is dropped and the condition is not signalled, as nothing was
  // queued.
  if (m_signals.append(signal) != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_INFO, "No memory for UpdatedSignal");
    return;
  }
  m_workCond.Signal();
}

// Only marks the caches of the attached file systems as stale. The caller holds m_mutex.
void DaxMTPDevice::InvalidateHandleCaches() {
  for (uint32_t i = 0; i < m_attachedVfs.length(); ++i) m_attachedVfs[i]->cacheValid = false;
}

// Handlers only queue under the mutex. Finding the affected sinks may need a request to the
// device, so that is left to ThreadProcessSignalsImpl.
void DaxMTPDevice::OnObjectAddedEvent(uint32_t handle) {
  DaxMTPMutexLock lock(&m_mutex);
  if (m_state != eConnected) return;
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "OnObjectAddedEvent(%u)", handle);
  PostUpdatesSignalImpl(0, handle, true);
  InvalidateHandleCaches();
}

void DaxMTPDevice::OnObjectRemoved(uint32_t handle) {
  DaxMTPMutexLock lock(&m_mutex);
  if (m_state != eConnected) return;
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "OnObjectRemoved(%u)", handle);
  PostUpdatesSignalImpl(0, handle, false);
  InvalidateHandleCaches();
}

void DaxMTPDevice::OnStoreAdded(uint32_t storageId) {
  MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "OnStorageAdded %u", storageId);
  DaxMTPMutexLock lock(&m_mutex);
  if (m_state != eConnected) return;
  // Handle 0 marks this as a change of the storage itself, so no parent look-up is made for it.
  PostUpdatesSignalImpl(storageId, 0, true);
}

void DaxMTPDevice::OnStoreRemoved(uint32_t storageId) {
  MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "OnStorageRemoved %u", storageId);
  DaxMTPMutexLock lock(&m_mutex);
  if (m_state != eConnected) return;
  PostUpdatesSignalImpl(storageId, 0, false);
  InvalidateHandleCaches();
}

// Queued as an addition, so the object's current parent is looked up and subscribers of that
// folder are hit as well as those of the object itself.
void DaxMTPDevice::OnObjectInfoChanged(uint32_t handle) {
  DaxMTPMutexLock lock(&m_mutex);
  if (m_state != eConnected) return;
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "OnObjectInfoChanged(%u)", handle);
  PostUpdatesSignalImpl(0, handle, true);
}

void DaxMTPDevice::OnStoreFull(uint32_t storageId) { MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "OnStoreFull(%u)", storageId); }

void DaxMTPDevice::OnDeviceReset() { MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "OnDeviceReset()"); }

// With no handle to match against subscriptions, this bypasses the signal queue and the quiet time
// and fires the metadata event to all at once.
void DaxMTPDevice::OnEventReadFailed() {
  DaxMTPMutexLock lock(&m_mutex);
  if (m_state != eConnected) return;
  DaxEvent event = {};
  event.code = kMtpEventsEcMetadata;
  FireToAll(event);
}

void DaxMTPDevice::OnDeviceError(VelmoraError error) {
  DaxMTPMutexLock lock(&m_mutex);
  if (m_state != eConnected) return;
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "OnDeviceError(%e)", error);
  DaxEvent event = {};
  event.code = kMtpEventsEcError;
  // The error code travels in the first event parameter.
  event.param[0] = static_cast<uint32_t>(error);
  FireToAll(event);
}

// -- subscriptions ---------------------------------------------------------------------

DaxMTPDevice::Subscription* DaxMTPDevice::FindSubscription(uint32_t storage, uint32_t handle) {
  for (uint32_t i = 0; i < m_subscriptions.length(); ++i) {
    Subscription* s = m_subscriptions[i];
    // Storage 0 stands for the device as a whole, so the handle is ignored there; otherwise both
    // numbers must match.
    if (storage == 0 ? s->storage == 0 : (s->storage == storage && s->handle == handle)) return s;
  }
  return nullptr;
}

// Turns the URL into a storage and handle pair and adds the sink to the one Subscription kept for
// that pair. Each successful call adds one entry and one reference, so a sink attached twice is
// listed twice and needs two DetachEvents calls.
VelmoraError DaxMTPDevice::AttachEvents(const char* url, IDaxEventSink* sink) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "AttachEvents(%s, %p)", url ? url : "", static_cast<void*>(sink));
  if (!url || !sink) return DAXERR_INVALID_ARG;
  // Checked before the lock is taken, because the lock relies on this mutex.
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxString text;
  if (text.assign(url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  uint32_t storage = 0, handle = 0, lmt = 0;
  bool notExists = false, zombie = false;
  DaxString np;
  VelmoraError e = DaxMTPHelper::ParseUrl(text, &storage, &handle, &notExists, &zombie, &np, &lmt);
  if (e != DAX_OK) return e;
  if (notExists || zombie) return DAXERR_NOT_FOUND;
  // A storage's root is named by either handle.
  if (storage != 0 && handle == 0) handle = kDaxMTPRootHandle;
  DaxMTPMutexLock lock(&m_mutex);
  Subscription* s = FindSubscription(storage, handle);
  if (!s) {
    s = new (std::nothrow) Subscription;
    if (!s) return DAXERR_OUT_OF_MEMORY;
    s->storage = storage;
    s->handle = storage == 0 ? 0 : handle;
    if (m_subscriptions.append(s) != DAX_OK) {
      delete s;
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  if (s->sinks.append(sink) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // The reference is taken only once the array holds the sink, so the failure paths have nothing
  // to release.
  sink->AddRef();
  return DAX_OK;
}

// Removes one entry per call, the first found for this sink, and returns DAXERR_INVALID_ARG if
// there is none.
VelmoraError DaxMTPDevice::DetachEvents(IDaxEventSink* sink) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "DetachEvents(%p)", static_cast<void*>(sink));
  if (m_mutexStatus != 0) return DAXERR_INVALID_ARG;
  DaxMTPMutexLock lock(&m_mutex);
  for (uint32_t i = 0; i < m_subscriptions.length(); ++i) {
    Subscription* s = m_subscriptions[i];
    for (uint32_t j = 0; j < s->sinks.length(); ++j) {
      if (s->sinks[j] != sink) continue;
      s->sinks.remove(j, 1);
      // The last sink takes its Subscription with it. Neither s nor the indexes may be used
      // afterwards, which is why the function returns from inside the loops.
      if (s->sinks.length() == 0) {
        m_subscriptions.remove(i, 1);
        delete s;
      }
      // A waiting notification owns a reference of its own, released here along with the entry.
      // AddPendingEvents keeps at most one entry per sink, so the search can stop at the first.
      // The subscription's reference, released last, keeps the sink alive until then.
      for (uint32_t k = 0; k < m_pendingEvents.length(); ++k) {
        if (m_pendingEvents[k].sink == sink) {
          m_pendingEvents.remove(k, 1);
          sink->Release();
          m_workCond.Signal();
          break;
        }
      }
      sink->Release();
      return DAX_OK;
    }
  }
  return DAXERR_INVALID_ARG;
}

// Remembers a folder's listing for its subscription, so that a later removal can be matched to the
// folder by handle. Listings without a subscription are ignored.
void DaxMTPDevice::RecordChildren(uint32_t storage, uint32_t handle, const DaxMTPIdArray& children) {
  for (uint32_t i = 0; i < m_subscriptions.length(); ++i) {
    Subscription* s = m_subscriptions[i];
    if (s->storage != storage || s->handle != handle) continue;
    s->children.resize(0);
    if (s->children.append(children.data(), children.length()) != DAX_OK) return;
    // GetHitSubscribe searches this list by halving, so it has to be sorted after each refill.
    MtpEventsSort(s->children.data(), s->children.length());
    return;
  }
}

// -- the device thread's work --------------------------------------------------------------

void DaxMTPDevice::ThreadProcessSignalsImpl() {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "ThreadProcessSignalsImpl(): %u", m_pendingEvents.length());
  // The signals are taken out first: a parent look-up waits with the mutex
  // released, and signals queued meanwhile stay queued for the next round.
  DaxArray<UpdatedSignal> signals;
  signals.swap(m_signals);
  // The state is tested on every round because it can change while a look-up has the mutex
  // released. Once disconnected, the remaining signals are discarded with the local array.
  for (uint32_t i = 0; i < signals.length() && m_state == eConnected; ++i) {
    const UpdatedSignal signal = signals[i];
    MTPD_LOG(DaxLogEx::LEVEL_TRACE, "OnSignalUpdates(%u, %u, %d)", signal.storage, signal.handle, signal.added);
    m_changeTime = static_cast<uint32_t>(DaxRealTimeSeconds());
    // Without subscribers the parent look-up is skipped, but the change time and the counter still
    // advance.
    if (m_subscriptions.length()) {
      DaxArray<IDaxEventSink*> hits;
      GetHitSubscribe(signal, &hits);
      if (hits.length()) AddPendingEvents(hits);
    }
    ++m_processedSignals;
  }
}

// Collects the sinks a signal concerns. One sink may appear several times, for instance when
// attached to both device and folder; AddPendingEvents merges these. The list holds plain pointers
// without references.
void DaxMTPDevice::GetHitSubscribe(const UpdatedSignal& signal, DaxArray<IDaxEventSink*>* hits) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "GetHitSubscribe(%u, %u, %d)", signal.storage, signal.handle, signal.added);
  Subscription* device = FindSubscription(0, 0);
  if (signal.storage == 0 && signal.handle == 0) {
    if (device) hits->append(device->sinks.data(), device->sinks.length());
    return;
  }
  if (signal.handle == 0) {
    if (device) hits->append(device->sinks.data(), device->sinks.length());
    // A removed storage takes its contents with it, so each subscription inside it is hit; an
    // added one concerns the device's subscribers only.
    if (!signal.added) {
      for (uint32_t i = 0; i < m_subscriptions.length(); ++i) {
        Subscription* s = m_subscriptions[i];
        if (s->storage == signal.storage) hits->append(s->sinks.data(), s->sinks.length());
      }
    }
    return;
  }
  uint32_t parent = 0, parentStorage = 0;
  // Only an added object can be asked for its parent. A removed one is gone from the device, so
  // its folder is found through the recorded children instead.
  if (signal.added) {
    // The parent of an added object, from its ObjectInfo.
    IDaxPool* pool = nullptr;
    VelmoraError e = DaxCreatePool(&pool);
    if (e != DAX_OK) {
      MTPD_LOG(DaxLogEx::LEVEL_ERROR, "DaxCreatePool() failed with %e", e);
      return;
    }
    int32_t trx = -1;
    e = m_pTransactions->BeginTrx(&trx);
    if (e == DAX_OK) {
      e = RetrieveObjectInfos(trx, nullptr, "", 0, 0, &signal.handle, 1, false, pool);
      m_pTransactions->EndTrx(trx);
    }
    DaxString parentUrl;
    if (e == DAX_OK) e = pool->GetString(DAXMETANAME_VFS_PARENT_PATH, 0, 0, &parentUrl);
    pool->Release();
    bool notExists = false, zombie = false;
    DaxString np;
    uint32_t lmt = 0;
    if (e == DAX_OK) e = DaxMTPHelper::ParseUrl(parentUrl, &parentStorage, &parent, &notExists, &zombie, &np, &lmt);
    // The connection may have been lost during the look-up, so the state is tested again before
    // any sink is collected.
    if (e != DAX_OK || notExists || zombie || m_state != eConnected) return;
    device = FindSubscription(0, 0);  // the look-up released the mutex
  }
  if (device) hits->append(device->sinks.data(), device->sinks.length());
  for (uint32_t i = 0; i < m_subscriptions.length(); ++i) {
    Subscription* s = m_subscriptions[i];
    // The device's own subscription was already handled above.
    if (s->storage == 0) continue;
    // Compares handles alone, since object signals carry no storage.
    bool hit = s->handle == signal.handle;
    // For example, a folder with handle 7 and recorded children 3, 9 and 12 is hit when 9 is
    // removed, though the signal never names 7.
    if (!hit && !signal.added) hit = MtpEventsSortedContains(s->children, signal.handle);
    // A storage root's handle is the same on every storage: the storage
    // decides which root the object was added to.
    if (!hit && signal.added) hit = s->handle == parent && s->storage == parentStorage;
    if (hit) hits->append(s->sinks.data(), s->sinks.length());
  }
}

// Keeps one entry per sink. Further signals move only lastMs, which restarts the quiet time, while
// firstMs stays and bounds the total delay.
void DaxMTPDevice::AddPendingEvents(const DaxArray<IDaxEventSink*>& sinks) {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "AddPendingEvents(%u): %u", sinks.length(), m_pendingEvents.length());
  uint64_t now = DaxMonotonicMs();
  for (uint32_t i = 0; i < sinks.length(); ++i) {
    bool found = false;
    for (uint32_t j = 0; j < m_pendingEvents.length(); ++j) {
      if (m_pendingEvents[j].sink == sinks[i]) {
        m_pendingEvents[j].lastMs = now;
        found = true;
        break;
      }
    }
    if (found) continue;
    PendingEvent event = {sinks[i], now, now};
    // The queue entry holds its own reference, so the sink outlives the wait; it is released after
    // firing or in DetachEvents.
    if (m_pendingEvents.append(event) == DAX_OK) sinks[i]->AddRef();
  }
  m_workCond.Signal();
}

// Returns the milliseconds left until the event is due, 0 meaning now.
uint64_t DaxMTPDevice::GetExpireTimeOfEvent(const PendingEvent& event, uint64_t now) const {
  uint64_t sinceFirst = now - event.firstMs;
  uint64_t sinceLast = now - event.lastMs;
  if (sinceFirst >= kMtpEventsLongestMs) {
    MTPD_LOG(DaxLogEx::LEVEL_TRACE, "max pending time expired");
    return 0;
  }
  if (sinceLast >= kMtpEventsQuietMs) {
    MTPD_LOG(DaxLogEx::LEVEL_TRACE, "pending time expired");
    return 0;
  }
  // Neither subtraction can wrap, as the checks above returned already. With first 1000, last 5900
  // and now 5950, the quiet time leaves 450 and the longest time 50, so the result is 50.
  uint64_t quiet = kMtpEventsQuietMs - sinceLast;
  uint64_t longest = event.firstMs + kMtpEventsLongestMs - now;
  return quiet < longest ? quiet : longest;
}

void DaxMTPDevice::ThreadProcessEventsImpl() {
  MTPD_LOG(DaxLogEx::LEVEL_TRACE, "ThreadProcessEventsImpl()");
  uint64_t now = DaxMonotonicMs();
  DaxArray<IDaxEventSink*> due;
  uint32_t i = 0;
  while (i < m_pendingEvents.length()) {
    // The entry leaves the queue only after due has taken the sink; if that append fails, it stays
    // for a later pass. Its reference moves along and is released after firing.
    if (GetExpireTimeOfEvent(m_pendingEvents[i], now) == 0 && due.append(m_pendingEvents[i].sink) == DAX_OK) {
      m_pendingEvents.remove(i, 1);
    } else {
      // Advances only when nothing was removed, since a removal shifts the next entry into this
      // index.
      ++i;
    }
  }
  DaxEvent event = {};
  event.code = kMtpEventsEcMetadata;
  for (uint32_t j = 0; j < due.length(); ++j) {
    FireTo(due[j], event);
    due[j]->Release();
  }
}

// -- reading ---------------------------------------------------------------------------------

VelmoraError DaxMTPDevice::Read(uint32_t storage, uint32_t* handle, const char* url, uint8_t* buffer,
                                uint64_t offset, uint64_t count, uint32_t* read, void* requester) {
  // Offset and count are limited to 32 bits; the count is narrowed to that size for the request
  // below.
  if (offset > 0xFFFFFFFFu) {
    MTPD_LOG(DaxLogEx::LEVEL_DEBUG, "MTP devices are unable to seek %llu bytes.",
             static_cast<unsigned long long>(offset));
    return DAXERR_INVALID_ARG;
  }
  if (count > 0xFFFFFFFFu) {
    MTPD_LOG(DaxLogEx::LEVEL_ERROR, "Maximal %u bytes can be read from MTP", 4294967295u);
    return DAXERR_INVALID_ARG;
  }
  if (!handle || !buffer || !read) return DAXERR_INVALID_ARG;
  if (m_mutexStatus != 0) return DAXERR_NOT_CONNECTED;
  DaxMTPMutexLock lock(&m_mutex);
  if (!m_canPartialRead) return DAXERR_NOT_SUPPORTED;
  if (m_state != eConnected) return DAXERR_NOT_CONNECTED;
  // A requester listed as blocked is turned away before a transaction is begun.
  if (requester && m_blockedReaders.Find(reinterpret_cast<uintptr_t>(requester)) != m_blockedReaders.end()) return DAXERR_CANCELLED;
  if (!m_pMTPLink->IsRunning()) return DAXERR_NOT_CONNECTED;
  int32_t trx = -1;
  VelmoraError e = m_pTransactions->BeginTrx(&trx);
  if (e != DAX_OK) {
    MTPD_LOG(DaxLogEx::LEVEL_WARNING, "Failed to start transaction");
    return e;
  }
  // A caller without a handle can pass a URL whose np parameter holds the path. The handle found
  // is written through the caller's pointer, so passing it again skips this step.
  if (*handle == 0 && url) {
    DaxString text, np;
    e = text.assign(url);
    if (e == DAX_OK && text.get_url_parameter("np", &np) == DAX_OK && !np.empty())
      e = ResolvePath(trx, requester, storage, np, text, handle);
  }
  if (e == DAX_OK) {
    // The result goes through a local, so *read changes only on success. It may be less than
    // count.
    uint32_t got = 0;
    e = ExecuteOp(trx, DaxMTPOps::CreateGetPartialObject(trx, requester, m_shortTimeoutMs, 10, *handle,
                                                         offset, static_cast<uint32_t>(count), buffer, &got));
    if (e == DAX_OK) {
      *read = got;
      MTPD_LOG(DaxLogEx::LEVEL_FINEST, "Read %zu bytes. (requested %llu, %zu)", static_cast<size_t>(got),
               static_cast<unsigned long long>(offset), static_cast<size_t>(count));
    }
  }
  // Reached on success and failure alike once the transaction has begun, so none of the steps
  // above may return early.
  m_pTransactions->EndTrx(trx);
  return e;
}

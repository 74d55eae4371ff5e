/*
 * Tracks which of an accessory's data ports are online, and lets callers attach to an online
 * session and move bytes through it. Create builds a session table from the pool, sorted by port,
 * and starts a thread that loops in Run: it waits in DataPort_Select, turns reported changes into
 * session states and tells the owner. Callers' operations on a port enter through Begin, which
 * takes m_mutex and finds the session. That mutex guards m_state and the sessions' states and
 * cancel flags. The table keeps its shape after Create, so a found session stays valid. Delete
 * stops the thread.
 */
#include "DaxIAP2NEAP.h"

#include <new>

#include "DaxAtomic.h"
#include "DaxIAPSync.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIap2NeapLogDescription = {"Velmora/iAP/iAP2/NEAP", "DaxIAP2NEAP", 0};
const DaxLogEx::Logger s_iap2NeapLog(kIap2NeapLogDescription);

/// Sessions per growth of the session table: the table grows a block at a
/// time, as the engine's node pools do.
const uint32_t kSessionBlock = 46;
/// Pool indexes of the accessory's External Accessory protocols.
const uint32_t kMaxProtocolIndex = 65535;
/// The most entries a transit array may have (its bytes stay below 2 GiB).
const uint32_t kMaxTransitEntries = 268435455;
/// Type of a native session's browse entry.
const uint32_t kNativeSessionEntryType = 0x34A40062;

const char* TransitionText(uint32_t transition) {
  if (transition == CTLI_DATAPORT_ONLINE) return "Offline -> Online";
  if (transition == CTLI_DATAPORT_OFFLINE) return "Online -> Offline";
  return "Unknown";
}

}  // namespace

DaxIAP2NEAP::DaxIAP2NEAP()
    : m_delete_count(0),
      m_mutex_status(-1),
      m_transport(nullptr),
      m_owner(nullptr),
      m_state(kCreated),
      m_sessions(kSessionBlock),
      m_watched(0) {
  DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", this);
}

DaxIAP2NEAP::~DaxIAP2NEAP() {
  Delete();
  DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", this);
  m_sessions.clear();
  // Delete sets m_mutex_status to -1 after destroying the mutex, so this test keeps it from being
  // destroyed twice.
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
}

VelmoraError DaxIAP2NEAP::Create(DaxIAPTransport* transport, IDaxPool* pool, IDaxIAP2NEAPOwner* owner) {
  // Arms Delete again: without the reset, a Delete made before this Create would turn the later
  // one into a redundant call that leaves the thread running.
  int32_t old = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() count = %d", this, old);
  // Status 0 means that the mutex exists, so a second Create without a Delete in between is
  // refused.
  if (m_mutex_status == 0) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "Error creating threading resources");
    return DAXERR_NOT_AVAILABLE;
  }
  // Any status other than 0 means that there is no mutex to lock; Begin, ListSessions and GetState
  // test it before they touch the mutex.
  m_mutex_status = DaxIAPCreateNormalMutex(&m_mutex) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
  if (m_mutex_status) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "Error creating threading resources");
    return DAXERR_OUT_OF_MEMORY;
  }
  uint32_t registered = 0;
  if (pool) pool->Count(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, &registered);
  // Without a pool or a registered native session, Create still succeeds. No thread starts, and
  // kUnavailable makes Begin refuse the port operations.
  if (registered == 0) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Create: No native EAP session registered in identification metapool",
           this);
    m_state = kUnavailable;
    return DAX_OK;
  }
  VelmoraError err = CreateProtocolMap(pool);
  if (err) return err;
  if (m_watched == 0) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Create: No native EAP session registered for watching", this);
    m_state = kUnavailable;
  } else {
    // Set before the thread starts, because Run uses both pointers. Neither is owned here: the
    // transport and the owner must outlive the thread and the calls that use them.
    m_transport = transport;
    m_owner = owner;
    if (m_thread.init(&DaxIAP2NEAP::ThreadEntry, this, "DaxIAP2NEAP::Thread", 0) != DAX_OK) {
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error starting native EAP session thread: %e", this,
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->Create() successful", this);
  return DAX_OK;
}

// Indexes may have gaps, so the scan tries each from 1 up and stops once as many sessions are
// stored as the pool counted. A skipped index does not count as added: if one of three entries
// lacks its name, added stays at 2 and the scan runs on to 65535.
VelmoraError DaxIAP2NEAP::CreateProtocolMap(IDaxPool* pool) {
  uint32_t count = 0;
  pool->Count(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, &count);
  if (count == 0) return DAX_OK;
  uint32_t added = 0;
  for (uint32_t index = 1; added < count && index <= kMaxProtocolIndex; ++index) {
    uint32_t transport_id = 0;
    if (pool->GetUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 0, index, &transport_id) != DAX_OK) continue;
    DaxString name;
    if (pool->GetString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 0, index, &name) != DAX_OK) {
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->CreateProtocolMap: skipping index %u due to missing EAP_APP_BUNDLE_ID entry", this, index);
      continue;
    }
    uint32_t port = 0;
    if (pool->GetUint32(DAXMETANAME_CTLI_DATAPORT_INDEX, 0, index, &port) != DAX_OK) {
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->CreateProtocolMap: Skipping index %u due to missing CTLI_DATAPORT_INDEX entry", this, index);
      continue;
    }
    // Unlike the lookups above, a failure here skips nothing. The value is preset to 1, and any
    // value other than 0 means watched.
    uint32_t watch = 1;
    pool->GetUint32(DAXMETANAME_IAP_EAP_WATCH_NATIVE_SESSION, 0, index, &watch);
    VelmoraError err = Insert(port, name.c_str(), watch != 0);
    // Insert reports a port that is already in the table this way. A duplicate ends the whole
    // setup, since a port must lead to one session.
    if (err == DAXERR_INVALID_ARG) {
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateProtocolMap: Duplicate protocol ID %u detected: %e", this,
             port, DAXERR_INVALID_ARG);
      return err;
    }
    if (err) {
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateProtocolMap: can not store protocol ID %u: %e", this, port,
             err);
      return err;
    }
    ++added;
    // Must match the number of sessions with the watch flag set, because Run sizes its transit
    // array by it.
    if (watch) ++m_watched;
  }
  return DAX_OK;
}

// Binary search for the first port not below the wanted one, so the table must be sorted by port.
// With ports 3, 5 and 9 and a search for 5, high drops from 3 to 1, low rises to 1, and slot 1
// matches. Once the thread runs, callers hold m_mutex, as they go on to use the session's state.
DaxIAP2NEAP::Session* DaxIAP2NEAP::Find(uint32_t port) {
  uint32_t low = 0, high = m_sessions.length();
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (m_sessions[middle].port < port)
      low = middle + 1;
    else
      high = middle;
  }
  return low < m_sessions.length() && m_sessions[low].port == port ? &m_sessions[low] : nullptr;
}

VelmoraError DaxIAP2NEAP::Insert(uint32_t port, const char* name, bool watch) {
  if (Find(port)) return DAXERR_INVALID_ARG;
  // Finds the slot that keeps the table sorted. Putting 5 into 3, 9 gives slot 1: the table grows
  // to three, 9 moves to slot 2 and the new session is built in slot 1.
  uint32_t at = 0;
  while (at < m_sessions.length() && m_sessions[at].port < port) ++at;
  uint32_t old_length = m_sessions.length();
  if (m_sessions.resize(old_length + 1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // Sessions move bytewise (their names own heap texts, nothing points into
  // a session); the new one is made in place at its position.
  if (at < old_length) {
    // The resize has already constructed a session in the last slot. It is destroyed before the
    // move overwrites it, and a fresh one is constructed at its position, whose old bytes now
    // belong to the session one slot up.
    m_sessions[old_length].~Session();
    memmove(static_cast<void*>(&m_sessions[at + 1]), static_cast<void*>(&m_sessions[at]),
            (old_length - at) * sizeof(Session));
    new (static_cast<void*>(&m_sessions[at])) Session();
  }
  Session& session = m_sessions[at];
  session.port = port;
  session.state = kOffline;
  session.watch = watch;
  session.cancelled = false;
  return session.name.assign(name);
}

// Stops the watcher and then tears down the mutex. Only the first call since the last Create does
// the work. Other threads must have finished their calls on this object by then, because the mutex
// they would lock is destroyed here.
void DaxIAP2NEAP::Delete() {
  int32_t old = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() count = %d", this, old);
  if (old != 0) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->Delete() redundant", this);
    return;
  }
  if (m_mutex_status == 0) {
    pthread_mutex_lock(&m_mutex);
    // Run looks at m_state after each DataPort_Select, so the thread notices the stop once that
    // call has returned.
    m_state = kStopping;
    pthread_mutex_unlock(&m_mutex);
    // Waits without the lock, because Run must take m_mutex to see kStopping; holding it here
    // would block both threads for good.
    m_thread.wait_thread();
    pthread_mutex_lock(&m_mutex);
    m_state = kStopped;
    pthread_mutex_unlock(&m_mutex);
    pthread_mutex_destroy(&m_mutex);
    m_mutex_status = -1;
  }
  m_owner = nullptr;
  DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->Delete() returns", this);
}

int32_t DaxIAP2NEAP::ThreadEntry(void* self) {
  DaxIAP2NEAP* neap = static_cast<DaxIAP2NEAP*>(self);
  DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->Thread: starting native EAP session watcher thread.", neap);
  neap->Run();
  DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->Thread: native EAP session watcher thread returned.", neap);
  return 0;
}

void DaxIAP2NEAP::Run() {
  // Leaving early here, or for lack of memory below, keeps m_state at kCreated, so Begin goes on
  // refusing calls.
  if (m_watched > kMaxTransitEntries) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Run: too many native EAP sessions to watch: %u", this, m_watched);
    return;
  }
  ctli_dataport_transit* transit = new (std::nothrow) ctli_dataport_transit[m_watched];
  if (!transit) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Run: no memory for %u data-port entries", this, m_watched);
    return;
  }
  pthread_mutex_lock(&m_mutex);
  // Delete may have set kStopping before this thread got here. Testing for kCreated keeps that
  // stop from being overwritten.
  if (m_state == kCreated) m_state = kWatching;
  while (m_state == kWatching) {
    // The select runs without the lock, so attaching, sending and listing can go on while this
    // thread waits.
    pthread_mutex_unlock(&m_mutex);
    // Ports and watch flags never change after Create: no lock needed.
    memset(transit, 0, sizeof(ctli_dataport_transit) * m_watched);
    uint32_t filled = 0;
    for (uint32_t i = 0; i < m_sessions.length() && filled < m_watched; ++i) {
      if (m_sessions[i].watch) transit[filled++].port = static_cast<uint16_t>(m_sessions[i].port);
    }
    VelmoraError err = m_transport ? m_transport->DataPort_Select(transit, m_watched) : DAXERR_NOT_CONNECTED;
    pthread_mutex_lock(&m_mutex);
    if (err) {
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Run: native EAP select returned %e", this, err);
      // Only a running watch becomes unavailable; a stop requested by Delete during the select
      // keeps its own state.
      if (m_state == kWatching) m_state = kUnavailable;
      break;
    }
    // The state may have changed while the lock was released, in which case the results of this
    // select are dropped.
    if (m_state != kWatching) break;
    bool changed = false;
    for (uint32_t i = 0; i < m_watched; ++i) {
      if (!transit[i].changed) continue;
      changed = true;
      Session* session = Find(transit[i].port);
      if (!session) {
        DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Run: no mapping found for remote protocol id = %d", this,
               static_cast<int>(transit[i].port));
        continue;
      }
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->Run: session %u state changed: %s", this, session->port,
             TransitionText(transit[i].transition));
      ApplyTransition(*session, transit[i].transition);
    }
    // One call per round, however many ports changed, and also when a changed port has no session.
    // The owner is called with m_mutex held, so it must not wait for another thread that needs
    // this lock.
    if (changed && m_owner) m_owner->OnNativeEAPSessionActivity();
  }
  pthread_mutex_unlock(&m_mutex);
  delete[] transit;
}

// Entered and left with m_mutex held, though one path releases it in between. Example: an attached
// session whose port goes offline becomes kOfflineWhileAttached, and a new start makes it
// kOnlineAgainWhileAttached. DetachSession then turns it into kOnline, so the new session can be
// attached without another transition.
void DaxIAP2NEAP::ApplyTransition(Session& session, uint32_t transition) {
  if (transition != CTLI_DATAPORT_ONLINE && transition != CTLI_DATAPORT_OFFLINE) {
    if (transition == 0)
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->Run: unknown protocol transition for protocol id %u will be ignored", this, session.port);
    return;
  }
  const bool online = transition == CTLI_DATAPORT_ONLINE;
  switch (session.state) {
    case kOffline:
      session.state = online ? kOnline : kOffline;
      break;
    case kOnline:
      if (online) DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Run: transition state invalid", this);
      session.state = online ? kOnline : kOffline;
      break;
    case kAttached:
      if (online) {
        DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Run: transition state invalid", this);
      } else {
        // Transfers under way must end: the session's port is gone.
        session.state = kOfflineWhileAttached;
        uint16_t port = static_cast<uint16_t>(session.port);
        // The lock is released for the transport call, so a DetachSession may run meanwhile. The
        // new state is therefore set before the unlock, and the session is not touched again after
        // it.
        pthread_mutex_unlock(&m_mutex);
        if (m_transport) m_transport->DataPort_Cancel(port);
        pthread_mutex_lock(&m_mutex);
      }
      break;
    case kOfflineWhileAttached:
      if (online) {
        DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_INFO,
               "[0x%p]->Run: new native EAP session started but old session has not yet been closed!", this);
        // Records the new start without handing it out: AttachSession accepts kOnline alone, so
        // the old user has to detach first.
        session.state = kOnlineAgainWhileAttached;
      }
      break;
    case kOnlineAgainWhileAttached:
      if (online)
        DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_INFO,
               "[0x%p]->Run: new native EAP session started but old session has not yet been closed!", this);
      else
        DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Run: transition state invalid", this);
      break;
    default:
      break;
  }
}

// Common entry of the port operations. A returned session means that m_mutex is held and the
// caller must unlock it; null means that it is not held and *result has the error. A null
// operation suppresses the log line for an unavailable watcher. The text invalid_text is a format
// that takes this object, the port and the error, in that order.
DaxIAP2NEAP::Session* DaxIAP2NEAP::Begin(uint32_t port, const char* operation, const char* invalid_text,
                                         VelmoraError* result) {
  if (m_mutex_status != 0) {
    *result = DAXERR_NOT_AVAILABLE;
    return nullptr;
  }
  pthread_mutex_lock(&m_mutex);
  if (m_state != kWatching) {
    if (operation)
      DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: native EAP sessions are currently unavailable: %e", this,
             operation, DAXERR_NOT_AVAILABLE);
    pthread_mutex_unlock(&m_mutex);
    *result = DAXERR_NOT_AVAILABLE;
    return nullptr;
  }
  Session* session = Find(port);
  if (!session) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, invalid_text, this, port, DAXERR_INVALID_ARG);
    pthread_mutex_unlock(&m_mutex);
    *result = DAXERR_INVALID_ARG;
    return nullptr;
  }
  return session;
}

VelmoraError DaxIAP2NEAP::AttachSession(uint32_t port) {
  VelmoraError result = DAX_OK;
  Session* session = Begin(port, "AttachSession", "[0x%p]->AttachSession: Invalid session id %u: %e", &result);
  if (!session) return result;
  // Run does not ask the transport about unwatched ports, so such a session has no tracked state
  // to attach to; it gets its own log line.
  if (!session->watch) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->AttachSession: Session %u cannot be attached because watching is disabled: %e", this, port,
           DAXERR_NOT_AVAILABLE);
    result = DAXERR_NOT_AVAILABLE;
  } else if (session->state != kOnline) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->AttachSession: Session %u cannot be attached (current state %d): %e",
           this, port, static_cast<int>(session->state), DAXERR_NOT_AVAILABLE);
    result = DAXERR_NOT_AVAILABLE;
  } else {
    // A cancel flag left from before the attach would make the first Send or Recv fail with
    // DAXERR_CANCELLED.
    session->cancelled = false;
    session->state = kAttached;
  }
  pthread_mutex_unlock(&m_mutex);
  return result;
}

VelmoraError DaxIAP2NEAP::DetachSession(uint32_t port) {
  VelmoraError result = DAX_OK;
  Session* session = Begin(port, "DetachSession", "[0x%p]->DetachSession: Invalid session id %u: %e", &result);
  if (!session) return result;
  if (session->state == kOffline || session->state == kOnline) {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->DetachSession: Session %u cannot be detached (current state %d): %e",
           this, port, static_cast<int>(session->state), DAXERR_NOT_AVAILABLE);
    result = DAXERR_NOT_AVAILABLE;
  } else {
    // Falls back to what the port is doing now: offline if it went away during the attachment,
    // online if it stayed or came back.
    if (session->state == kOfflineWhileAttached)
      session->state = kOffline;
    else if (session->state == kAttached || session->state == kOnlineAgainWhileAttached)
      session->state = kOnline;
    // Undoes a Cancel that no Enable followed, so the port is not left cancelled for the next
    // attachment. The outcome of this call is not reported.
    if (session->cancelled) {
      if (m_transport) m_transport->DataPort_Enable(static_cast<uint16_t>(port));
      session->cancelled = false;
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return result;
}

// Needs an attached session that is not cancelled. A cancelled one gives DAXERR_CANCELLED, so a
// caller can tell its own Cancel from a session that is not attached, which gives
// DAXERR_NOT_AVAILABLE.
VelmoraError DaxIAP2NEAP::Send(uint32_t port, const void* data, size_t size, size_t* sent) {
  VelmoraError result = DAX_OK;
  Session* session = Begin(port, nullptr, "[0x%p]->Send: Invalid session id %u: %e", &result);
  if (!session) return result;
  if (session->state == kAttached && !session->cancelled) {
    // The pointer is read under the lock and used after it. Holding the lock during the transfer
    // would keep out Cancel, which is meant to interrupt it, and the watcher.
    DaxIAPTransport* transport = m_transport;
    pthread_mutex_unlock(&m_mutex);
    if (!transport) return DAXERR_NOT_CONNECTED;
    return transport->DataPort_Send(static_cast<uint16_t>(port), data, size, sent);
  }
  if (session->state == kAttached) {
    result = DAXERR_CANCELLED;
  } else {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Send: Session %u is not online: %e", this, port,
           DAXERR_NOT_AVAILABLE);
    result = DAXERR_NOT_AVAILABLE;
  }
  pthread_mutex_unlock(&m_mutex);
  return result;
}

// Follows the same rules as Send: the session must be attached and not cancelled, and the transfer
// itself runs without the lock.
VelmoraError DaxIAP2NEAP::Recv(uint32_t port, void* buffer, size_t size, size_t* received) {
  VelmoraError result = DAX_OK;
  Session* session = Begin(port, nullptr, "[0x%p]->Recv: invalid session id %u: %e", &result);
  if (!session) return result;
  if (session->state == kAttached && !session->cancelled) {
    DaxIAPTransport* transport = m_transport;
    pthread_mutex_unlock(&m_mutex);
    if (!transport) return DAXERR_NOT_CONNECTED;
    return transport->DataPort_Recv(static_cast<uint16_t>(port), buffer, size, received);
  }
  if (session->state == kAttached) {
    result = DAXERR_CANCELLED;
  } else {
    DAXLOG(s_iap2NeapLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Recv: session %u is not online: %e", this, port,
           DAXERR_NOT_AVAILABLE);
    result = DAXERR_NOT_AVAILABLE;
  }
  pthread_mutex_unlock(&m_mutex);
  return result;
}

VelmoraError DaxIAP2NEAP::Cancel(uint32_t port) {
  VelmoraError result = DAX_OK;
  Session* session = Begin(port, nullptr, "[0x%p]->Cancel: invalid session id %u: %e", &result);
  if (!session) return result;
  if (session->cancelled) {
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_NOT_AVAILABLE;
  }
  // Set before the transport is called, so a Send or Recv that enters afterwards is turned away
  // here. A second Cancel before an Enable, a new attachment or a detach gives
  // DAXERR_NOT_AVAILABLE.
  session->cancelled = true;
  DaxIAPTransport* transport = m_transport;
  pthread_mutex_unlock(&m_mutex);
  return transport ? transport->DataPort_Cancel(static_cast<uint16_t>(port)) : DAXERR_NOT_CONNECTED;
}

// Counterpart of Cancel: it clears the flag and enables the port again, and is refused if no
// cancel is pending.
VelmoraError DaxIAP2NEAP::Enable(uint32_t port) {
  VelmoraError result = DAX_OK;
  Session* session = Begin(port, nullptr, "[0x%p]->Enable: invalid session id %u: %e", &result);
  if (!session) return result;
  if (!session->cancelled) {
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_NOT_AVAILABLE;
  }
  session->cancelled = false;
  DaxIAPTransport* transport = m_transport;
  pthread_mutex_unlock(&m_mutex);
  return transport ? transport->DataPort_Enable(static_cast<uint16_t>(port)) : DAXERR_NOT_CONNECTED;
}

void DaxIAP2NEAP::ListSessions(IDaxPool* pool, uint32_t* index, const char* device_url) {
  if (!pool || !index || m_mutex_status != 0) return;
  // Indexed by a session's state value, so the order must follow the state enum, and a new state
  // needs an entry here and a look at the bound tested below.
  static const uint32_t kStatus[] = {0, 1, 1, 0, 2};
  pthread_mutex_lock(&m_mutex);
  if (m_state == kWatching) {
    for (uint32_t i = 0; i < m_sessions.length() && m_sessions[i].watch; ++i) {
      const Session& session = m_sessions[i];
      // Raised before use, so *index is the last index already taken: from 4, two listed sessions
      // get 5 and 6, and 6 is left for the caller. It stays unchanged when the watcher is not
      // running.
      ++*index;
      DaxString path;
      path.format("iapneap://%s?pid=%u", device_url ? device_url : "", session.port);
      pool->AddString(DAXMETANAME_VFS_PATH, *index, path.c_str());
      pool->AddString(DAXMETANAME_VFS_NAME, *index, session.name.c_str());
      if (session.state <= kOnlineAgainWhileAttached)
        pool->AddUint32(DAXMETANAME_VFS_IAP2_NATIVE_EAP_SESSION_STATUS, *index, kStatus[session.state]);
      pool->AddUint32(DAXMETANAME_VFS_TYPE, *index, kNativeSessionEntryType);
    }
  }
  pthread_mutex_unlock(&m_mutex);
}

uint32_t DaxIAP2NEAP::GetState() {
  // Before Create and after Delete there is no mutex to lock, so the state is read directly:
  // kCreated at first, and kStopped once Delete has ended a created object.
  if (m_mutex_status != 0) return m_state;
  pthread_mutex_lock(&m_mutex);
  uint32_t state = m_state;
  pthread_mutex_unlock(&m_mutex);
  return state;
}

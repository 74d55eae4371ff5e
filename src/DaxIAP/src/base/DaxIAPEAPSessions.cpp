/*
 * Tracks a device's External Accessory sessions and carries their packets from the device side to
 * client readers. Activity records enter through OnEAPSessionActivity, which creates a session and
 * announces it to the registered targets, queues its packets or ends it; a client answers with
 * AcceptSession or DenySession and takes packets with RecvData. An ended session stays in the list
 * until its queue has been read empty. m_lock guards the lists and m_enabled, m_session_mutex a
 * session's target, accepted flag and last transaction, and m_queue_mutex its queue and ended
 * flag. Where they nest, they are taken in that order.
 */
#include "DaxIAPEAPSessions.h"

#include "DaxIAPSync.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kEapSessionsLogDescription = {"Velmora/iAP/base/EAP", "DaxIAPEAPSessions", 0};
const DaxLogEx::Logger s_eapSessionsLog(kEapSessionsLogDescription);

// The values of a record's Activity field, on which OnEAPSessionActivity switches.
const uint32_t kInitiate = 0;
const uint32_t kData = 1;
const uint32_t kEnd = 2;
const uint32_t kDuplicateCheck = 3;

// Builds a record for an activity that is raised here and not passed on from the device, so it
// carries transaction 0.
EAPSessionActivity MadeRecord(uint32_t type, const EAPSession& session) {
  EAPSessionActivity record = {};
  record.Activity = type;
  record.SessionIdentifier = session.m_session_id;
  record.ProtocolIndex = session.m_protocol_index;
  record.TransactionIdentifier = 0;
  return record;
}

}  // namespace

// A status of -1 means not created yet, 0 created, and any other value a failed creation. The last
// transaction starts at -1, which no 16-bit identifier can equal.
EAPSession::EAPSession(uint16_t session_id, uint8_t protocol_index)
    : m_session_id(session_id),
      m_protocol_index(protocol_index),
      m_session_mutex_status(-1),
      m_accepted(false),
      m_last_transaction(-1),
      m_queue_mutex_status(-1),
      m_queue(1),
      m_ended(false),
      m_queue_cond_status(-1) {}

// Packets still unread are owned by the queue as raw pointers and are deleted here. Only the
// primitives whose status is 0 are destroyed, so a session whose Create failed halfway can be
// destroyed too.
EAPSession::~EAPSession() {
  for (uint32_t i = 0; i < m_queue.length(); ++i) delete m_queue[i];
  m_queue.clear();
  m_target.reset();
  if (m_queue_cond_status == 0) pthread_cond_destroy(&m_queue_cond);
  if (m_queue_mutex_status == 0) pthread_mutex_destroy(&m_queue_mutex);
  if (m_session_mutex_status == 0) pthread_mutex_destroy(&m_session_mutex);
}

VelmoraError EAPSession::Create() {
  // A second call after success is refused, since it would initialize a mutex that may be in use.
  if (m_session_mutex_status == 0) return DAXERR_NOT_AVAILABLE;
  // All three creations are tried before the result is judged, so each status tells the destructor
  // exactly what exists.
  m_session_mutex_status = DaxIAPCreateNormalMutex(&m_session_mutex) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
  m_queue_mutex_status = DaxIAPCreateNormalMutex(&m_queue_mutex) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
  m_queue_cond_status = DaxIAPCreateMonotonicCond(&m_queue_cond) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
  if (m_session_mutex_status || m_queue_mutex_status || m_queue_cond_status) return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}

// The lock is made here and not in Create, so the other methods can ask CreationResult before they
// touch it, even when Create was never called.
DaxIAPEAPSessions::DaxIAPEAPSessions() : m_enabled(false), m_targets(1), m_sessions(1) { m_lock.Create(); }

DaxIAPEAPSessions::~DaxIAPEAPSessions() { Delete(); }

VelmoraError DaxIAPEAPSessions::Create() {
  if (m_lock.CreationResult()) return DAXERR_OUT_OF_MEMORY;
  m_lock.Lock();
  // Opens the gate for Initiate and AddAnnounceTarget, which refuse new entries while this is
  // false.
  m_enabled = true;
  m_lock.Unlock();
  return DAX_OK;
}

// Marks the session ended and reports whether packets are left. The wake-up is needed only for an
// empty queue: readers wait only while it is empty, and IncomingData has already broadcast for
// each packet it stored.
void DaxIAPEAPSessions::EndAndWake(EAPSession* session, bool* queue_empty) {
  pthread_mutex_lock(&session->m_queue_mutex);
  session->m_ended = true;
  *queue_empty = session->m_queue.length() == 0;
  if (*queue_empty) pthread_cond_broadcast(&session->m_queue_cond);
  pthread_mutex_unlock(&session->m_queue_mutex);
}

VelmoraError DaxIAPEAPSessions::Delete() {
  // Without a lock no session or target can have been stored, because Initiate and
  // AddAnnounceTarget refuse in that case.
  if (m_lock.CreationResult()) return DAX_OK;
  m_lock.Lock();
  if (m_sessions.length()) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING, "Delete: removing %u EAP sessions!", m_sessions.length());
    // A reader still blocked in RecvData would otherwise wait for a session
    // nobody can end any more: every session ends, so that its readers take
    // what is queued and then get 14.
    for (uint32_t i = 0; i < m_sessions.length(); ++i) {
      // HandleDeviceRemoved leaves empty slots in the list, so a slot has to be tested before use.
      EAPSession* session = m_sessions[i].get();
      if (!session) continue;
      pthread_mutex_lock(&session->m_queue_mutex);
      session->m_ended = true;
      pthread_cond_broadcast(&session->m_queue_cond);
      pthread_mutex_unlock(&session->m_queue_mutex);
    }
  }
  // Drops only the list's references. A reader that is still waking up holds its own from
  // FindSession, which keeps the mutex and the condition alive until it is done with them.
  m_sessions.clear();
  if (m_targets.length())
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING, "Delete: clearing %u announce targets!", m_targets.length());
  m_targets.clear();
  m_enabled = false;
  m_lock.Unlock();
  return DAX_OK;
}

// Returns a counted reference, so the session outlives its removal from the list by another
// thread. An empty reference means an unknown id or a lock that was never created.
DaxIAPEAPSessions::SessionRef DaxIAPEAPSessions::FindSession(uint16_t session_id) {
  SessionRef found;
  if (m_lock.CreationResult()) return found;
  m_lock.LockShared();
  for (uint32_t i = 0; i < m_sessions.length(); ++i) {
    if (m_sessions[i].get() && m_sessions[i]->m_session_id == session_id) {
      found = m_sessions[i];
      break;
    }
  }
  m_lock.UnlockShared();
  return found;
}

// The caller must hold m_lock, shared or exclusive. The match is on the client's own interface
// pointer, which Holds compares with what the target wraps.
DaxIAPEAPSessions::TargetRef DaxIAPEAPSessions::FindTargetLocked(const IDaxIAPEAPAnnounce* instance) {
  for (uint32_t i = 0; i < m_targets.length(); ++i)
    if (m_targets[i].get() && m_targets[i]->Holds(instance)) return m_targets[i];
  return TargetRef();
}

// The caller must hold m_lock exclusively. EndSession and a reader in RecvData may both try to
// remove the same session; the one that comes second finds nothing and gets false.
void DaxIAPEAPSessions::RemoveSessionLocked(EAPSession* session, bool* removed) {
  *removed = false;
  for (uint32_t i = 0; i < m_sessions.length(); ++i) {
    if (m_sessions[i].get() == session) {
      m_sessions.remove(i, 1);
      *removed = true;
      return;
    }
  }
}

DaxSharedRef<DaxIAPEAPAnnounce> DaxIAPEAPSessions::FindAnnounceTarget(const IDaxIAPEAPAnnounce* instance) {
  if (m_lock.CreationResult()) return TargetRef();
  m_lock.LockShared();
  TargetRef found = FindTargetLocked(instance);
  m_lock.UnlockShared();
  return found;
}

bool DaxIAPEAPSessions::HasAnnounceTargets() {
  if (m_lock.CreationResult()) return false;
  m_lock.LockShared();
  bool any = m_targets.length() != 0;
  m_lock.UnlockShared();
  return any;
}

// Tells each target about the session; an error from one is logged and does not keep the others
// from being told. m_lock is held shared throughout, so the target list cannot change during the
// loop, and the caller must not hold the lock exclusively.
void DaxIAPEAPSessions::AnnounceNewSession(const SessionRef& session) {
  EAPSessionActivity record = MadeRecord(kInitiate, *session);
  m_lock.LockShared();
  for (uint32_t i = 0; i < m_targets.length(); ++i) {
    DaxIAPEAPAnnounce* target = m_targets[i].get();
    if (!target) continue;
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_DEBUG, "AnnounceNewSession: announce session_id = %u, protocol = %d, target = 0x%p",
           session->m_session_id, session->m_protocol_index, static_cast<void*>(target));
    VelmoraError err = target->OnEAPSessionActivity(&record, 0);
    if (err)
      DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_ERROR, "AnnounceNewSession: error %e during announce on target = 0x%p", err,
             static_cast<void*>(target));
  }
  m_lock.UnlockShared();
}

VelmoraError DaxIAPEAPSessions::AddAnnounceTarget(const DaxSharedRef<DaxIAPEAPAnnounce>& target, bool unique) {
  if (m_lock.CreationResult()) return DAXERR_NOT_AVAILABLE;
  m_lock.Lock();
  if (!m_enabled) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_ERROR, "AddAnnounceTarget: device removed? deny adding announce target: %e",
           DAXERR_NOT_AVAILABLE);
    m_lock.Unlock();
    return DAXERR_NOT_AVAILABLE;
  }
  // A target that is already registered counts as success, and the sessions are not announced to
  // it again. Without unique the same target can be stored more than once.
  if (unique) {
    for (uint32_t i = 0; i < m_targets.length(); ++i) {
      if (m_targets[i].get() == target.get()) {
        m_lock.Unlock();
        return DAX_OK;
      }
    }
  }
  // A full list and a failed append are treated alike, and both reach the caller as
  // DAXERR_OUT_OF_MEMORY.
  VelmoraError err = m_targets.length() >= kMaxEntries ? DAXERR_OUT_OF_MEMORY : m_targets.append(target);
  if (err) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_ERROR, "AddAnnounceTarget: failed to store announce target: %e",
           DAXERR_OUT_OF_MEMORY);
    m_lock.Unlock();
    return DAXERR_OUT_OF_MEMORY;
  }
  // Sessions that arrived before this target and are still waiting for someone to accept them are
  // announced to it now; accepted ones already have their target.
  for (uint32_t i = 0; i < m_sessions.length(); ++i) {
    EAPSession* session = m_sessions[i].get();
    if (!session) continue;
    pthread_mutex_lock(&session->m_session_mutex);
    bool accepted = session->m_accepted;
    pthread_mutex_unlock(&session->m_session_mutex);
    if (accepted) continue;
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_TRACE, "AddAnnounceTarget: re-announce session_id = %u, protocol = %d, target = 0x%p",
           session->m_session_id, session->m_protocol_index, static_cast<void*>(target.get()));
    EAPSessionActivity record = MadeRecord(kInitiate, *session);
    VelmoraError call_err = target->OnEAPSessionActivity(&record, 0);
    if (call_err)
      DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_ERROR, "AddAnnounceTarget: error %e during reannounce on target = 0x%p", call_err,
             static_cast<void*>(target.get()));
  }
  m_lock.Unlock();
  return DAX_OK;
}

VelmoraError DaxIAPEAPSessions::DelAnnounceTarget(const DaxSharedRef<DaxIAPEAPAnnounce>& target) {
  if (m_lock.CreationResult()) return DAXERR_NOT_AVAILABLE;
  m_lock.Lock();
  // The list length serves as "not found", since no valid index can equal it.
  uint32_t found = m_targets.length();
  for (uint32_t i = 0; i < m_targets.length(); ++i) {
    if (m_targets[i].get() == target.get()) {
      found = i;
      break;
    }
  }
  if (!target.get() || found == m_targets.length()) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_ERROR, "DelAnnounceTarget: unknown target: cannot delete it!");
    m_lock.Unlock();
    return DAXERR_NOT_AVAILABLE;
  }
  // Keeps the target alive after it leaves the list, because the end of its sessions is still
  // reported to it below.
  TargetRef removed_target = m_targets[found];
  m_targets.remove(found, 1);
  // The target's sessions are collected under m_lock and ended after it is released, so the target
  // is not called with the lock held.
  DaxArray<SessionRef> moved(1);
  // The index advances only past sessions that stay. After a removal the next session slides into
  // slot i, so stepping on would skip it.
  for (uint32_t i = 0; i < m_sessions.length();) {
    EAPSession* session = m_sessions[i].get();
    bool mine = false;
    if (session) {
      pthread_mutex_lock(&session->m_session_mutex);
      mine = session->m_target.get() == target.get();
      pthread_mutex_unlock(&session->m_session_mutex);
    }
    if (!mine) {
      ++i;
      continue;
    }
    if (moved.append(m_sessions[i]))
      DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING, "DelAnnounceTarget: removing session with id = %d without info to API user: %e!",
             session->m_session_id, DAXERR_OUT_OF_MEMORY);
    m_sessions.remove(i, 1);
  }
  m_lock.Unlock();
  for (uint32_t i = 0; i < moved.length(); ++i) {
    EAPSession* session = moved[i].get();
    // Nobody can find the session any more, so nothing else would end it:
    // a reader still waiting on it gets 14.
    bool queue_empty = false;
    EndAndWake(session, &queue_empty);
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING,
           "DelAnnouceTarget: EAP session with id = %d, protocolId = %d is not closed on the Apple device!",
           session->m_session_id, session->m_protocol_index);
    // The target is no longer in the list, so its end records go to the kept reference directly.
    EAPSessionActivity record = MadeRecord(kEnd, *session);
    removed_target->OnEAPSessionActivity(&record, 0);
  }
  return DAX_OK;
}

// Entry point for the device side. The packet is used only for incoming data; an Activity outside
// the four known values returns 1.
VelmoraError DaxIAPEAPSessions::OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& packet) {
  switch (record.Activity) {
    case kInitiate:
      return Initiate(record);
    case kData:
      return IncomingData(record, packet);
    case kEnd:
      return EndSession(record);
    case kDuplicateCheck: {
      SessionRef session = FindSession(record.SessionIdentifier);
      if (!session) return DAXERR_NOT_FOUND;
      pthread_mutex_lock(&session->m_session_mutex);
      // Compares without storing anything. With 7 as the last transaction, a record with 7 gives
      // DAXERR_CHANGED and one with 8 gives DAX_OK.
      bool repeated = session->m_last_transaction == static_cast<int32_t>(record.TransactionIdentifier);
      pthread_mutex_unlock(&session->m_session_mutex);
      return repeated ? DAXERR_CHANGED : DAX_OK;
    }
    default:
      return 1;
  }
}

VelmoraError DaxIAPEAPSessions::Initiate(const EAPSessionActivity& record) {
  if (FindSession(record.SessionIdentifier)) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING,
           "OnEAPSessionActivity: initiate session: ignoring new session with id %d because session with same id "
           "already exists",
           record.SessionIdentifier);
    // The existing session is kept as it is, and the caller sees success.
    return DAX_OK;
  }
  SessionRef session;
  if (SessionRef::Make(&session, record.SessionIdentifier, record.ProtocolIndex)) return DAXERR_OUT_OF_MEMORY;
  if (session->Create()) return DAXERR_OUT_OF_MEMORY;
  // No lock is needed yet, because no other thread can reach the session before it is in the list.
  session->m_last_transaction = record.TransactionIdentifier;
  if (m_lock.CreationResult()) return DAXERR_NOT_AVAILABLE;
  m_lock.Lock();
  // Checked under the same lock that HandleDeviceRemoved and Delete hold when they clear the flag,
  // so no session can slip into the list after them.
  if (!m_enabled) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_TRACE, "OnEAPSessionActivity: initiate session: device removal? dangling session: %d -> %e",
           record.SessionIdentifier, DAXERR_NOT_AVAILABLE);
    m_lock.Unlock();
    return DAXERR_NOT_AVAILABLE;
  }
  if (m_sessions.length() >= kMaxEntries || m_sessions.append(session)) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_ERROR, "OnEAPSessionActivity: initiate session: can not store session: %d -> %e",
           record.SessionIdentifier, DAXERR_OUT_OF_MEMORY);
    m_lock.Unlock();
    return DAXERR_OUT_OF_MEMORY;
  }
  // Released before the announcement, because AnnounceNewSession takes m_lock itself.
  m_lock.Unlock();
  AnnounceNewSession(session);
  return DAX_OK;
}

VelmoraError DaxIAPEAPSessions::IncomingData(const EAPSessionActivity& record, DaxArray<uint8_t>& packet) {
  SessionRef session = FindSession(record.SessionIdentifier);
  if (!session) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING, "OnEAPSessionActivity: incoming data: unknown session with id: %d",
           record.SessionIdentifier);
    return DAXERR_NOT_FOUND;
  }
  VelmoraError err = DAX_OK;
  // Held from the queueing to the announcement. AcceptSession holds the same mutex while it counts
  // the queue, so a packet is either part of that count or announced here on its own, not both.
  pthread_mutex_lock(&session->m_session_mutex);
  session->m_last_transaction = record.TransactionIdentifier;
  DaxArray<uint8_t>* stored = new (std::nothrow) DaxArray<uint8_t>(1);
  if (!stored) {
    err = DAXERR_OUT_OF_MEMORY;
  } else {
    pthread_mutex_lock(&session->m_queue_mutex);
    // The still empty array is appended first and filled afterwards, so when the queue is full or
    // cannot grow the caller's packet is untouched. The queue mutex keeps a reader from seeing the
    // array before it is filled.
    if (session->m_queue.length() >= kMaxPackets || session->m_queue.append(stored)) {
      err = DAXERR_OUT_OF_MEMORY;
      delete stored;
    } else {
      stored->swap(packet);  // the caller keeps an empty array
      pthread_cond_broadcast(&session->m_queue_cond);
    }
    pthread_mutex_unlock(&session->m_queue_mutex);
  }
  // Before acceptance a packet is only queued; AcceptSession later reports all that are waiting at
  // once. The value 1 stands for the one packet added.
  if (!err && session->m_accepted && session->m_target) {
    EAPSessionActivity data = record;
    session->m_target->OnEAPSessionActivity(&data, 1);
  }
  pthread_mutex_unlock(&session->m_session_mutex);
  if (err)
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_ERROR, "OnEAPSessionActivity: incoming data - error storing packet: %e", err);
  return err;
}

// With an empty queue the session leaves the list at once. Otherwise it stays findable so that
// RecvData can hand out the rest, and the reader that then finds the queue empty removes it.
VelmoraError DaxIAPEAPSessions::EndSession(const EAPSessionActivity& record) {
  SessionRef session = FindSession(record.SessionIdentifier);
  if (!session) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING, "OnEAPSessionActivity: end session: unknown session with id: %d",
           record.SessionIdentifier);
    return DAXERR_NOT_FOUND;
  }
  DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_TRACE, "OnEAPSessionActivity: END session with session id = %u",
         session->m_session_id);
  bool queue_empty = false;
  EndAndWake(session.get(), &queue_empty);
  if (queue_empty) {
    // EndAndWake has already released the queue mutex, which keeps to the order of m_lock before
    // the session's mutexes. The lock is known to exist, since FindSession found a session through
    // it.
    m_lock.Lock();
    bool removed = false;
    RemoveSessionLocked(session.get(), &removed);
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_TRACE, "OnEAPSessionActivity: END - removed session with session id = %u",
           session->m_session_id);
    m_lock.Unlock();
  }
  pthread_mutex_lock(&session->m_session_mutex);
  TargetRef target = session->m_target;
  pthread_mutex_unlock(&session->m_session_mutex);
  // No client has accepted or denied the session, so there is nobody to tell.
  if (!target) return 1;
  EAPSessionActivity end = record;
  // The value tells the target whether unread packets remain: 0 for none, 1 for some, whatever
  // their number.
  return target->OnEAPSessionActivity(&end, queue_empty ? 0 : 1);
}

// Shared first step of AcceptSession and DenySession; operation only names the caller in the log.
// The target is checked first, so an unregistered instance gets DAXERR_NOT_AVAILABLE even when the
// session id is unknown too.
VelmoraError DaxIAPEAPSessions::FindTargetAndSession(const char* operation, uint16_t session_id,
                                                     const IDaxIAPEAPAnnounce* instance, TargetRef* target,
                                                     SessionRef* session) {
  if (m_lock.CreationResult()) return DAXERR_NOT_AVAILABLE;
  m_lock.LockShared();
  *target = FindTargetLocked(instance);
  m_lock.UnlockShared();
  if (!*target) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_ERROR, "%s: unknown session annouce target 0x%p", operation,
           static_cast<const void*>(instance));
    return DAXERR_NOT_AVAILABLE;
  }
  *session = FindSession(session_id);
  if (!*session) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING, "%s: unknown session with id: %u", operation, session_id);
    return DAXERR_NOT_FOUND;
  }
  return DAX_OK;
}

VelmoraError DaxIAPEAPSessions::AcceptSession(uint16_t session_id, const IDaxIAPEAPAnnounce* instance,
                                              uint16_t* transaction_id) {
  TargetRef target;
  SessionRef session;
  VelmoraError err = FindTargetAndSession("AcceptSession", session_id, instance, &target, &session);
  if (err) return err;
  pthread_mutex_lock(&session->m_session_mutex);
  // Written before the accepted test, so the caller gets the transaction even when the session
  // turns out to be taken.
  if (transaction_id) *transaction_id = static_cast<uint16_t>(session->m_last_transaction);
  if (session->m_accepted) {
    // A repeated accept by the owning target gives DAXERR_NOT_AVAILABLE; a session owned by
    // another target gives 111.
    err = session->m_target.get() == target.get() ? DAXERR_NOT_AVAILABLE : 111;
    pthread_mutex_unlock(&session->m_session_mutex);
    return err;
  }
  session->m_target = target;
  session->m_accepted = true;
  // The queue has its own mutex because RecvData takes packets without holding m_session_mutex.
  pthread_mutex_lock(&session->m_queue_mutex);
  uint32_t queued = session->m_queue.length();
  pthread_mutex_unlock(&session->m_queue_mutex);
  // Packets that came in before acceptance were not announced, so one data record covers them all:
  // with three waiting, the target gets a single call with value 3.
  if (queued) {
    EAPSessionActivity data = MadeRecord(kData, *session);
    target->OnEAPSessionActivity(&data, queued);
  }
  pthread_mutex_unlock(&session->m_session_mutex);
  return DAX_OK;
}

VelmoraError DaxIAPEAPSessions::DenySession(uint16_t session_id, const IDaxIAPEAPAnnounce* instance,
                                            uint16_t* transaction_id) {
  TargetRef target;
  SessionRef session;
  VelmoraError err = FindTargetAndSession("DenySession", session_id, instance, &target, &session);
  if (err) return err;
  pthread_mutex_lock(&session->m_session_mutex);
  // Remembering the target lets EndSession report the end to it. The session itself stays in the
  // list and m_accepted is not changed.
  session->m_target = target;
  if (transaction_id)
    *transaction_id = session->m_accepted ? 0 : static_cast<uint16_t>(session->m_last_transaction);
  pthread_mutex_unlock(&session->m_session_mutex);
  return DAX_OK;
}

// Sending is open only on an accepted session; a known one that is not accepted gives
// DAXERR_WRONG_TYPE.
VelmoraError DaxIAPEAPSessions::ClearToSend(uint16_t session_id) {
  SessionRef session = FindSession(session_id);
  if (!session) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING, "ClearToSend: unknown session with id: %u", session_id);
    return DAXERR_NOT_FOUND;
  }
  pthread_mutex_lock(&session->m_session_mutex);
  bool accepted = session->m_accepted;
  pthread_mutex_unlock(&session->m_session_mutex);
  return accepted ? DAX_OK : DAXERR_WRONG_TYPE;
}

// Blocks without a timeout until a packet arrives or the session ends. Queued packets win over the
// ended flag, so with two left at the end, two calls succeed and the third returns
// DAXERR_CANCELLED.
VelmoraError DaxIAPEAPSessions::RecvData(uint16_t session_id, DaxArray<uint8_t>* packet) {
  SessionRef session = FindSession(session_id);
  if (!session) {
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_WARNING, "RecvData: unknown session with id: %u", session_id);
    return DAXERR_NOT_FOUND;
  }
  pthread_mutex_lock(&session->m_queue_mutex);
  // Tested in a loop, because a broadcast wakes all readers while one packet satisfies only one of
  // them, and a wait may also return without a signal.
  while (session->m_queue.length() == 0 && !session->m_ended)
    pthread_cond_wait(&session->m_queue_cond, &session->m_queue_mutex);
  if (session->m_queue.length()) {
    DaxArray<uint8_t>* oldest = session->m_queue[0];
    session->m_queue.remove(0, 1);
    // Once it is out of the queue the array belongs to this call alone, so it can be swapped and
    // deleted without the mutex.
    pthread_mutex_unlock(&session->m_queue_mutex);
    packet->clear();
    packet->swap(*oldest);
    delete oldest;
    return DAX_OK;
  }
  // The session has ended and is drained. The queue mutex is released before m_lock is taken,
  // since other methods lock them the other way round.
  pthread_mutex_unlock(&session->m_queue_mutex);
  m_lock.Lock();
  bool removed = false;
  RemoveSessionLocked(session.get(), &removed);
  if (removed)
    DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_TRACE, "RecvData: returning DaxErrorCancel - removed session with session id = %u",
           session_id);
  m_lock.Unlock();
  return DAXERR_CANCELLED;
}

VelmoraError DaxIAPEAPSessions::SignalSession(uint16_t session_id) {
  SessionRef session = FindSession(session_id);
  if (!session) return DAXERR_NOT_FOUND;
  pthread_mutex_lock(&session->m_queue_mutex);
  // Wakes the readers only when they have something to find; otherwise they would test the queue
  // and go straight back to waiting.
  if (session->m_queue.length() || session->m_ended) pthread_cond_broadcast(&session->m_queue_cond);
  pthread_mutex_unlock(&session->m_queue_mutex);
  return DAX_OK;
}

// Ends every session and tells its target, if it has one. Sessions with unread packets stay in the
// list for RecvData to drain.
void DaxIAPEAPSessions::HandleDeviceRemoved() {
  if (m_lock.CreationResult()) return;
  m_lock.Lock();
  DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_TRACE, "HandleDeviceRemoved: clear %u remaining sessions!", m_sessions.length());
  for (uint32_t i = 0; i < m_sessions.length(); ++i) {
    // This copy keeps the session alive after its slot is reset below, as the rest of the loop
    // still uses it.
    SessionRef session = m_sessions[i];
    if (!session) continue;
    bool queue_empty = false;
    EndAndWake(session.get(), &queue_empty);
    if (queue_empty) {
      DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_TRACE, "HandleDeviceRemoved: clear session_id = %u", session->m_session_id);
      // The slot is emptied and not removed, so the indexes of the running loop stay valid.
      m_sessions[i].reset();
    } else {
      DAXLOG(s_eapSessionsLog, DaxLogEx::LEVEL_TRACE, "HandleDeviceRemoved: flush session_id = %u", session->m_session_id);
    }
    pthread_mutex_lock(&session->m_session_mutex);
    TargetRef target = session->m_target;
    pthread_mutex_unlock(&session->m_session_mutex);
    if (target) {
      EAPSessionActivity end = MadeRecord(kEnd, *session);
      target->OnEAPSessionActivity(&end, queue_empty ? 0 : 1);
    }
  }
  // From here on Initiate and AddAnnounceTarget refuse until Create is called again.
  m_enabled = false;
  m_lock.Unlock();
}

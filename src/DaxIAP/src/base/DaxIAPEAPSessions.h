#ifndef DAX_IAP_E_A_P_SESSIONS_H
#define DAX_IAP_E_A_P_SESSIONS_H

#include <pthread.h>

#include "DaxArray.h"
#include "DaxIAPEAPAnnounce.h"
#include "DaxIAPSharedRef.h"
#include "DaxSharedMonitor.h"

/// The announce target of one application: the holder of its
/// IDaxIAPEAPAnnounce, named "IAPEAPAnnounce", made when the application
/// opens the device.
typedef CallbackHolder<IDaxIAPEAPAnnounce> DaxIAPEAPAnnounce;

/// One open External Accessory session: its queue of received packets and
/// the target that accepted (or denied) it. Held through shared references,
/// so that an operation that found it keeps using it after the registry
/// lock is released.
///
/// Locking: m_session_mutex guards m_accepted, m_target and
/// m_last_transaction; m_queue_mutex guards m_queue and m_ended (m_queue_cond
/// belongs to it). The session mutex comes before the queue mutex.
class EAPSession {
 public:
  EAPSession(uint16_t session_id, uint8_t protocol_index);
  /// Frees the queued packets and the primitives that were made.
  virtual ~EAPSession();
  EAPSession(const EAPSession&) = delete;
  EAPSession& operator=(const EAPSession&) = delete;

  /// Makes the two mutexes and the condition: 0 or 12.
  VelmoraError Create();

  const uint16_t m_session_id;
  const uint8_t m_protocol_index;
  pthread_mutex_t m_session_mutex;
  int32_t m_session_mutex_status;  ///< -1 not made, 0 made, else the error
  bool m_accepted;
  DaxSharedRef<DaxIAPEAPAnnounce> m_target;
  int32_t m_last_transaction;  ///< -1 until the first record
  pthread_mutex_t m_queue_mutex;
  int32_t m_queue_mutex_status;
  DaxArray<DaxArray<uint8_t>*> m_queue;  ///< owned packets, oldest first
  bool m_ended;
  pthread_cond_t m_queue_cond;
  int32_t m_queue_cond_status;
};

/// The registry of the External Accessory sessions of one device, between
/// the protocol stacks that report them and the applications that accept,
/// read and end them. Records arrive on the stacks' receive threads; accept,
/// deny, send checks, reads and signals come from application threads, and
/// a reader may block in RecvData for as long as its session lasts.
///
/// Locking: m_lock guards m_enabled, m_targets and m_sessions (shared to
/// look up, exclusive to change). Order: registry lock, session mutex,
/// queue mutex. A blocked reader holds neither the registry lock nor a
/// session mutex. Targets are called with the locks noted per operation;
/// a target must not re-enter an operation that needs a lock held then.
class DaxIAPEAPSessions {
 public:
  /// Most announce targets and sessions kept.
  static const uint32_t kMaxEntries = (1u << 27) - 1;
  /// Most packets queued per session.
  static const uint32_t kMaxPackets = (1u << 26) - 1;

  /// Disabled and empty; the lock's primitives are made here.
  DaxIAPEAPSessions();
  /// Ends every session (waking its readers) and drops everything.
  ~DaxIAPEAPSessions();
  DaxIAPEAPSessions(const DaxIAPEAPSessions&) = delete;
  DaxIAPEAPSessions& operator=(const DaxIAPEAPSessions&) = delete;

  /// Enables the registry: 0, or 12 when its lock could not be made.
  VelmoraError Create();
  /// Ends every session and wakes its readers (they take what is queued,
  /// then get 14), then drops all
  /// sessions and targets without telling the targets, and disables the
  /// registry. Always 0.
  VelmoraError Delete();

  /// Registers target (announces the sessions not yet accepted to it): 0;
  /// with unique, 0 at once when it is registered already; 13 disabled; 12.
  VelmoraError AddAnnounceTarget(const DaxSharedRef<DaxIAPEAPAnnounce>& target, bool unique);
  /// Removes target and ends its sessions towards it (a reader waiting on
  /// one of them gets 14): 0, or 13 unknown.
  VelmoraError DelAnnounceTarget(const DaxSharedRef<DaxIAPEAPAnnounce>& target);
  /// The target whose registered client is instance, or an empty reference.
  DaxSharedRef<DaxIAPEAPAnnounce> FindAnnounceTarget(const IDaxIAPEAPAnnounce* instance);
  /// True when at least one target is registered.
  bool HasAnnounceTargets();

  /// A record of a protocol stack. packet holds the bytes of a data record
  /// and is taken over (left empty). Results per type: initiate 0, 12, 13;
  /// data 0, 12, 118; end the target's result (1 without target), 118;
  /// duplicate check 0, 40 (repeated transaction id), 118; other types 1.
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& packet);
  /// instance accepts the session: 0; 13 unknown target or accepted by it
  /// already; 111 accepted by another target; 118 unknown session.
  /// *transaction_id gets the session's last transaction id.
  VelmoraError AcceptSession(uint16_t session_id, const IDaxIAPEAPAnnounce* instance, uint16_t* transaction_id);
  /// instance denies the session (its end record will go to instance): 0,
  /// 13, 118. *transaction_id gets the last transaction id, 0 when the
  /// session was accepted.
  VelmoraError DenySession(uint16_t session_id, const IDaxIAPEAPAnnounce* instance, uint16_t* transaction_id);
  /// 0 when the session was accepted, 25 when not (yet), 118 unknown.
  VelmoraError ClearToSend(uint16_t session_id);
  /// Waits for the oldest packet of the session and moves it to *packet: 0;
  /// 14 when the session has ended and nothing is left (it is removed);
  /// 118 unknown.
  VelmoraError RecvData(uint16_t session_id, DaxArray<uint8_t>* packet);
  /// Wakes the session's readers when there is something for them: 0, 118.
  VelmoraError SignalSession(uint16_t session_id);
  /// The device is gone: every session ends (empty ones are removed, the
  /// others stay for their readers), each target is told, and the registry
  /// is disabled.
  void HandleDeviceRemoved();

 private:
  typedef DaxSharedRef<EAPSession> SessionRef;
  typedef DaxSharedRef<DaxIAPEAPAnnounce> TargetRef;

  SessionRef FindSession(uint16_t session_id);
  TargetRef FindTargetLocked(const IDaxIAPEAPAnnounce* instance);
  /// The target of instance and the session, for operation's log lines:
  /// 0, 13 unknown target, 118 unknown session.
  VelmoraError FindTargetAndSession(const char* operation, uint16_t session_id, const IDaxIAPEAPAnnounce* instance,
                                    TargetRef* target, SessionRef* session);
  void RemoveSessionLocked(EAPSession* session, bool* removed);
  void AnnounceNewSession(const SessionRef& session);
  VelmoraError Initiate(const EAPSessionActivity& record);
  VelmoraError IncomingData(const EAPSessionActivity& record, DaxArray<uint8_t>& packet);
  VelmoraError EndSession(const EAPSessionActivity& record);
  static void EndAndWake(EAPSession* session, bool* queue_empty);

  UpgradableLock m_lock;
  bool m_enabled;
  DaxArray<TargetRef> m_targets;
  DaxArray<SessionRef> m_sessions;
};

#endif  // DAX_IAP_E_A_P_SESSIONS_H

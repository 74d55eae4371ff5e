#ifndef DAX_IAP2_NEAP_H
#define DAX_IAP2_NEAP_H

#include <pthread.h>

#include "DaxArray.h"
#include "DaxString.h"
#include "DaxThread.h"
#include "DaxTransport.h"
#include "IDaxPool.h"

class DaxIAPTransport;

/// What DaxIAP2NEAP tells its iAP2 device.
class IDaxIAP2NEAPOwner {
 public:
  /// A native session went online or offline. Called by the watcher thread
  /// while it holds the session object's mutex: it must not call back into
  /// that object.
  virtual VelmoraError OnNativeEAPSessionActivity() = 0;

 protected:
  virtual ~IDaxIAP2NEAPOwner() {}
};

/// The native External Accessory sessions of one iAP2 device: protocols
/// that run over their own data port of the transport. It learns from the
/// identification pool which protocols use a data port, keeps one session
/// per port, and runs the watcher "DaxIAP2NEAP::Thread" that waits on the
/// transport for ports going online and offline and tells the owner. The
/// device operations attach, detach, send, receive, cancel and enable by
/// data-port id; the browse of the device root lists the sessions.
///
/// Threads: the watcher, application threads (device operations) and the
/// browse path. m_mutex guards m_state and every session's state and
/// cancelled flag; ids, names and watch flags never change after Create, so
/// the watcher reads them without it. Send, Recv, Cancel and Enable call the
/// transport without the mutex; DetachSession calls DataPort_Enable with it.
/// Delete waits for the watcher, which ends when DataPort_Select returns:
/// the transport's Abort (the device's disconnection) ends it.
class DaxIAP2NEAP {
 public:
  /// State of the object.
  enum State : uint32_t { kCreated = 0, kWatching = 1, kUnavailable = 2, kStopping = 3, kStopped = 4 };
  /// State of a session.
  enum SessionState : uint32_t {
    kOffline = 0,
    kOnline = 1,
    kAttached = 2,
    kOfflineWhileAttached = 3,
    kOnlineAgainWhileAttached = 4,
  };

  DaxIAP2NEAP();
  /// Runs Delete.
  ~DaxIAP2NEAP();
  DaxIAP2NEAP(const DaxIAP2NEAP&) = delete;
  DaxIAP2NEAP& operator=(const DaxIAP2NEAP&) = delete;

  /// Reads the native protocols of pool and, when any is watched, starts
  /// the watcher on transport (not owned; it outlives this object): 0 (also
  /// when nothing is registered: every operation then answers 13); 11 for
  /// a duplicate data-port index; 12; 13 when created twice.
  VelmoraError Create(DaxIAPTransport* transport, IDaxPool* pool, IDaxIAP2NEAPOwner* owner);
  /// Stops the watcher and releases everything; once per Create.
  void Delete();

  /// Marks an online watched session as in use: 0; 11 unknown id; 13.
  VelmoraError AttachSession(uint32_t port);
  /// Ends the use of an attached session (re-enabling a cancelled one): 0; 11; 13.
  VelmoraError DetachSession(uint32_t port);
  /// Moves bytes of an attached session; blocks as the data port does: 0
  /// with the count; 14 while cancelled; 13 when not attached and online;
  /// 11; 30 without transport; or the data port's result.
  VelmoraError Send(uint32_t port, const void* data, size_t size, size_t* sent);
  VelmoraError Recv(uint32_t port, void* buffer, size_t size, size_t* received);
  /// Ends pending and later transfers of the session until Enable: 0, or
  /// the data port's result; 13 when already cancelled; 11; 30.
  VelmoraError Cancel(uint32_t port);
  /// Lifts Cancel: 0 or the data port's result; 13 when not cancelled; 11; 30.
  VelmoraError Enable(uint32_t port);
  /// Writes the watched sessions, in id order up to the first unwatched
  /// one, as browse entries at *index + 1, *index + 2, ... (raising *index):
  /// "iapneap://<device_url>?pid=<id>", the bundle id, the listing status.
  void ListSessions(IDaxPool* pool, uint32_t* index, const char* device_url);

  /// The object's state (for tests and logs).
  uint32_t GetState();

 private:
  struct Session {
    uint32_t port;
    uint32_t state;
    DaxString name;
    bool watch;
    bool cancelled;
  };

  VelmoraError CreateProtocolMap(IDaxPool* pool);
  /// The session of port, or null; m_sessions is sorted by port.
  Session* Find(uint32_t port);
  /// Inserts in port order: 0, 11 (duplicate) or 12.
  VelmoraError Insert(uint32_t port, const char* name, bool watch);
  static int32_t ThreadEntry(void* self);
  void Run();
  void ApplyTransition(Session& session, uint32_t transition);
  /// Common start of the session operations: the session with m_mutex
  /// held, or null with the mutex released and *result set.
  Session* Begin(uint32_t port, const char* operation, const char* invalid_text, VelmoraError* result);

  volatile int32_t m_delete_count;
  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;  ///< -1 not created, 0 created, else the error
  DaxThread m_thread;
  DaxIAPTransport* m_transport;
  IDaxIAP2NEAPOwner* m_owner;
  uint32_t m_state;
  DaxArray<Session> m_sessions;  ///< ascending unique ports; grows by 46 entries
  uint32_t m_watched;
};

#endif  // DAX_IAP2_NEAP_H

#ifndef DAX_NAV_COMMAND_H
#define DAX_NAV_COMMAND_H

// The navigator's command records and the queue that carries them from the
// application threads to the navigator thread. Built with the plug-in
// flags (no exceptions, RTTI or C++ runtime): POSIX threads and DaxSignal
// only, and no allocation for a synchronous command (its record and its
// wait object live on the sender's stack, the queue links records through
// their own field).
//
// A command is finished by NavCmd::Error (its code, 0 for success), which
// wakes the sender of a synchronous command or frees a posted one. A
// handler that keeps a command for later (a device answer) calls Error
// when the answer comes.

#include <pthread.h>

#include "DaxSignal.h"
#include "IDaxUnknown.h"

class NavCmd {
 public:
  explicit NavCmd(uint32_t id = 0, uint64_t word0 = 0, uint64_t word1 = 0, uint64_t word2 = 0);
  /// Releases the references the command owns, the third first.
  ~NavCmd();
  NavCmd(const NavCmd&) = delete;
  NavCmd& operator=(const NavCmd&) = delete;

  /// Re-targets the record to another command with new arguments; returns it.
  NavCmd* Assign(uint32_t id, uint64_t word0, uint64_t word1, uint64_t word2);
  /// Finishes the command with code: wakes its sender, or destroys it when
  /// it is a posted (self-deleting) one. Returns null. The record may be
  /// gone when it returns.
  NavCmd* Error(VelmoraError code);
  /// A 64-bit argument carried as two halves: word 0's low half and word
  /// 1's low half above it.
  uint64_t Wide() const { return (word[0] & 0xFFFFFFFFu) | (word[1] << 32); }

  uint32_t id;
  uint64_t word[3];
  IDaxUnknown* refs[3];  ///< owned references, released when the record goes
  uint32_t self_deleting;  ///< 1: posted from the heap, freed once finished
  VelmoraError result;     ///< the code Error recorded

 private:
  friend class DaxNavCommandQueue;
  DaxSignal* m_done = nullptr;  // the sender's wait object (synchronous commands)
  NavCmd* m_next = nullptr;     // the queue's link
};

/// What runs a command on the navigator thread: a handler's result (the
/// command to pass on to the thread's body, or null when it is finished or
/// kept for later).
class IDaxNavCommandProcessor {
 public:
  virtual NavCmd* ProcessCommand(NavCmd* cmd) = 0;
  /// Releases the navigator thread from a blocking read so that it sees a
  /// new command (a track's Unblock).
  virtual void UnblockThread() = 0;

 protected:
  ~IDaxNavCommandProcessor() {}
};

class DaxNavCommandQueue {
 public:
  DaxNavCommandQueue();
  /// Finishes what is still queued with 14 (DeleteQueue).
  ~DaxNavCommandQueue();
  DaxNavCommandQueue(const DaxNavCommandQueue&) = delete;
  DaxNavCommandQueue& operator=(const DaxNavCommandQueue&) = delete;

  /// Brings up the lock and the condition: 0, 13 when done already, 12.
  VelmoraError Create(IDaxNavCommandProcessor* processor);
  /// The calling thread is the navigator thread from now on (the thread's
  /// start); its own SendCommand then runs the command inline.
  void SetNavigatorThread();
  /// Accepts commands again after CancelQueue, for a new navigator thread
  /// (which calls SetNavigatorThread): 0, 13 before Create.
  VelmoraError Reopen();
  /// Whether the calling thread is the navigator thread.
  bool OnNavigatorThread();

  /// Queues cmd (a record on the caller's stack) and waits, without a time
  /// limit, until the navigator thread has finished it; its code. On the
  /// navigator thread the command runs inline through ProcessCommand (a
  /// command passed on there cannot reach the thread's body, which is the
  /// caller: it finishes with 13). 14 once the queue is cancelled, 12 when
  /// the wait object cannot be made, 13 before Create.
  VelmoraError SendCommand(NavCmd* cmd);
  /// Takes over a heap command (marked self-deleting): queued, 0; freed
  /// with 14 once the queue is cancelled, 11 for null, 13 before Create.
  VelmoraError PostCommand(NavCmd* cmd);
  /// The first queued command, taken off the queue; waits for one when
  /// wait is set (until one comes or the queue is cancelled: null).
  NavCmd* ReadCommand(bool wait);
  /// Whether a command is queued.
  bool PeekCommand();
  /// Finishes every queued command with code.
  void RemoveAll(VelmoraError code);
  /// Refuses later commands with 14, finishes the queued ones with 14 and
  /// releases a ReadCommand that waits.
  void CancelQueue();
  /// CancelQueue, then the lock and condition go (no thread may use the
  /// queue afterwards).
  void DeleteQueue();
  /// Finishes cmd with code (NavCmd::Error), for a command taken off the
  /// queue and not passed on.
  static void DeleteCommand(NavCmd* cmd, VelmoraError code) { cmd->Error(code); }

 private:
  bool Ready() const { return m_mutex_status == 0 && m_cond.status() == 0; }
  /// Under m_mutex: the queued commands, taken off the queue.
  NavCmd* TakeAll();
  VelmoraError Queue(NavCmd* cmd);

  IDaxNavCommandProcessor* m_processor = nullptr;
  pthread_mutex_t m_mutex;
  int m_mutex_status = -1;
  DaxMonotonicCondition m_cond;
  NavCmd* m_head = nullptr;
  NavCmd* m_tail = nullptr;
  bool m_cancelled = false;
  pthread_t m_thread;
  bool m_has_thread = false;
};

#endif  // DAX_NAV_COMMAND_H

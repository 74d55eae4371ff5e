#ifndef DAX_IAP1_LINK_H
#define DAX_IAP1_LINK_H

#include <pthread.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxIAP1Cmd.h"
#include "DaxSignal.h"
#include "DaxThread.h"

class DaxIAPTransport;

/// What the link calls on the protocol engine above it; the engine
/// (DaxIAP1) implements it. Every call comes without the link's mutex held.
class IDaxIAP1LinkOwner {
 public:
  virtual ~IDaxIAP1LinkOwner() {}
  /// Receive thread: answer was matched to the waiting request. 0 answered;
  /// 40 answered, hand request to the control thread; 1 more sections
  /// follow; anything else refuses the answer (the link then ends the
  /// request with that code).
  virtual VelmoraError OnReceive(DaxIAP1Cmd* request, DaxIAP1Cmd* answer) = 0;
  /// Control thread, one at a time in arrival order: a packet the device
  /// sent on its own, or a completed asynchronous request handed over.
  virtual VelmoraError OnDeviceCommand(DaxIAP1Cmd* command) = 0;
  /// Whichever link thread failed first: the link failed with error
  /// (never 14); called once per link life.
  virtual VelmoraError OnDeviceError(VelmoraError error) = 0;
};

/// What Create needs besides the transport and the owner.
struct DaxIAP1LinkParameters {
  uint32_t receive_block_size;  ///< bytes asked from the transport per read
  /// The largest length field (lingo, command, transaction id and payload)
  /// a packet of the device may carry: what the accessory announced as its
  /// incoming maximum plus the largest header. A start byte followed by a
  /// greater length is no packet's; 0: any 16-bit length.
  uint32_t largest_length = 0;
};

/// The iAP1 link of one Apple device: carries iAP1 packets between the
/// protocol engine and the transport's byte stream on three threads of its
/// own. The send thread writes queued packets, arms each request's deadline
/// and resends it with a new transaction id when the deadline passes, up to
/// its allowed attempts (then 24). The receive thread cuts the stream into
/// packets (a start byte whose length exceeds the largest one taken is a
/// corrupt header: dropped at once, the scan goes on), recognises acknowledgements, cancellations and resets, matches
/// answers to waiting requests (handing them to the owner's OnReceive) and
/// queues everything else for the control thread, which hands it to the
/// owner's OnDeviceCommand in order, with repeated notifications of one kind
/// collapsed. The first fatal error of any thread fails every pending
/// request, is reported to the owner once and stays until Delete.
///
/// Queue selectors: 0 the user queue (its requests enter the send queue one
/// at a time: the next only once the previous one's answer was delivered or
/// it left the waiting list), 1 the front of the send queue, 2 its end.
///
/// Threads: the owner's (Create, Delete, Post, Send, AbortCommand) and the
/// link's three. m_mutex guards the queues, the waiting list, the link
/// error, the command under delivery and the link's fields of queued
/// commands. The link never holds it while calling the owner, a response
/// handler's CallCommandResponse or the transport. The transaction counter
/// and switch change atomically.
class DaxIAP1Link {
 public:
  DaxIAP1Link();
  /// Delete, then frees what is left.
  virtual ~DaxIAP1Link();
  DaxIAP1Link(const DaxIAP1Link&) = delete;
  DaxIAP1Link& operator=(const DaxIAP1Link&) = delete;

  /// Starts the link over transport (not owned; it outlives the link) for
  /// owner: 0, or 12 when a synchronisation object exists already or cannot
  /// be made, or a thread cannot start (a later Delete cleans up).
  VelmoraError Create(DaxIAPTransport* transport, const DaxIAP1LinkParameters& parameters,
                      IDaxIAP1LinkOwner* owner);
  /// Stops the threads and empties the link: every pending request with an
  /// answer handler gets SetFailure(14), synchronous senders return 14.
  /// Once per Create (later calls log "redundant!"); always 0. It does not
  /// abort the transport: the receive thread ends only when the transport's
  /// Recv returns, so the device aborts the transport first.
  VelmoraError Delete();
  /// The owner's own end ahead of Delete, while the transport still runs:
  /// the link error becomes 14 unless the link failed already, so that
  /// synchronous senders return 14 now, the threads end at their next check
  /// and the transport's end that follows (the owner aborts it so that the
  /// receive thread leaves its read) is no failure of the link: the pending
  /// requests keep 14 (their handlers get it in Delete) and the owner hears
  /// no OnDeviceError. Waits for nothing; Delete still has to follow.
  void Cancel();

  /// Queues command (the caller holds its only reference and keeps it) and
  /// returns: for commands that expect no answer or asynchronous ones. 0;
  /// 13 misuse (logged); 12; 14 during or after Delete; the link error.
  VelmoraError Post(DaxIAP1Cmd* command, uint32_t timeout_ms, uint32_t max_tries, uint32_t queue);
  /// Queues command and waits until it is answered (0: the command now
  /// holds the answer), given up (24), aborted or cancelled (19), refused
  /// (the owner's code) or the link fails (its code); 13 misuse; 12; 14
  /// during Delete. Never on the receive thread, which delivers answers.
  VelmoraError Send(DaxIAP1Cmd* command, uint32_t timeout_ms, uint32_t max_tries, uint32_t queue);
  /// Withdraws the queued request with transaction_id (19 to it), or asks
  /// the device to cancel the sent one with a CancelCommand at the front of
  /// the send queue: the request then ends with 19 when the device
  /// acknowledges it. 0, 12 or the Post's error.
  VelmoraError AbortCommand(uint32_t lingo, uint32_t command, int32_t transaction_id);

  /// A new transaction id: the low 16 bits of the incremented counter while
  /// the device uses transaction ids, else -1. Any thread.
  int32_t NextTransactionId();
  /// Whether packets carry transaction ids (the device may turn it off for
  /// good). Any thread.
  bool TransactionIdsOn() const;
  /// The error the link failed with (0 while it works); set before any
  /// waiting request learns of it.
  VelmoraError LinkError();
  /// Bytes asked from the transport per read (from Create's parameters).
  uint32_t ReceiveBlockSize() const { return m_receive_block_size; }
  /// The largest length field taken from the device (from Create's
  /// parameters; 0 any).
  uint32_t LargestLength() const { return m_largest_length; }
  /// How long a request without a timeout of its own, or one whose answer
  /// has begun, waits for the device's next packet before it ends with 24:
  /// 30 s, changed by the link's tests. A device never leaves a request
  /// waiting for ever.
  void SetAnswerSilenceBound(uint32_t ms) { __atomic_store_n(&m_silence_ms, ms, __ATOMIC_RELAXED); }
  uint32_t SilenceBound() const { return __atomic_load_n(&m_silence_ms, __ATOMIC_RELAXED); }

 private:
  /// A thread's body between its log lines; a fatal end fails the link.
  static int32_t RunThread(void* self, const char* name, VelmoraError (DaxIAP1Link::*body)());
  static int32_t DaxIAP1LinkThreadSend(void* self);
  static int32_t DaxIAP1LinkThreadRecv(void* self);
  static int32_t DaxIAP1LinkThreadCtrl(void* self);
  VelmoraError ThreadSend();
  VelmoraError ThreadRecv();
  VelmoraError ThreadCtrl();
  /// A thread's fatal error: the first one fails everything pending and is
  /// reported to the owner.
  void Fail(VelmoraError error);

  /// Entry and exit of an owner's call, so that Delete destroys nothing a
  /// caller still uses. Enter answers 14 once Delete has begun, 13 before
  /// Create.
  VelmoraError EnterCall();
  void LeaveCall();
  /// Checks a command handed to Post (synchronous false) or Send and
  /// enters the call: 0 (leave by LeaveCall), 13 misuse with its line, or
  /// EnterCall's code.
  VelmoraError EnterWith(DaxIAP1Cmd* command, bool synchronous);
  /// m_mutex held: the link error, or stores the attempts of a command that
  /// waits for an answer and queues a reference by selector (0, or 12 when
  /// the queue cannot grow, 11 for an unknown selector), waking the send
  /// thread.
  VelmoraError QueueRequest(DaxIAP1Cmd* command, uint32_t timeout_ms, uint32_t max_tries, uint32_t queue,
                            bool synchronous);
  /// Removes every reference to command from the queues, the waiting list
  /// and the control queue (m_mutex held).
  void Forget(DaxIAP1Cmd* command);

  /// Receive path, m_mutex held (released around the owner's calls).
  VelmoraError ProcessPacket(const uint8_t* bytes, uint32_t length, uint32_t* consumed);
  VelmoraError Deliver(DaxIAP1Cmd* request, DaxIAP1Cmd* answer);
  VelmoraError PutInCtrlQueue(DaxIAP1Cmd* packet);
  /// Writes one packet (m_mutex held on entry and exit, released while
  /// writing): 0 or the thread's ending code.
  VelmoraError WritePacket(DaxIAP1Cmd* packet, const char* prefix);
  /// The earliest deadline of the waiting requests within 600 s; false when
  /// there is none.
  bool FindNextSendTime(struct timespec* next);
  /// Ends a request that left the link without an answer: its handler's
  /// SetFailure, or its synchronous sender woken with code.
  void EndWithoutAnswer(DaxIAP1Cmd* request, VelmoraError code);
  /// Removes every reference to command from queue (m_mutex held); true when
  /// there was one.
  static bool RemoveFrom(DaxArray<DaxIAP1Cmd*>& queue, DaxIAP1Cmd* command);
  void ReleaseAll(DaxArray<DaxIAP1Cmd*>& queue, bool fail_handlers, VelmoraError code);

  volatile int32_t m_delete_count;
  volatile int32_t m_callers;  ///< owner's calls inside the link
  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;  ///< -1 not created, 0 created, else the creation error
  DaxMonotonicCondition m_send_signal;
  DaxMonotonicCondition m_answer_signal;
  DaxMonotonicCondition m_ctrl_signal;
  DaxArray<DaxIAP1Cmd*> m_send_queue;
  DaxArray<DaxIAP1Cmd*> m_user_queue;
  DaxArray<DaxIAP1Cmd*> m_waiting;
  DaxArray<DaxIAP1Cmd*> m_ctrl_queue;
  DaxThread m_send_thread;
  DaxThread m_recv_thread;
  DaxThread m_ctrl_thread;
  DaxIAPTransport* m_transport;
  uint32_t m_receive_block_size;
  uint32_t m_largest_length;  ///< from Create's parameters; 0 no bound
  uint32_t m_silence_ms;  ///< atomic: a test may change it while the link runs
  IDaxIAP1LinkOwner* m_owner;
  volatile int32_t m_transaction_counter;
  volatile int32_t m_transaction_switch;
  VelmoraError m_link_error;
  DaxIAP1Cmd* m_under_delivery;
};

#endif  // DAX_IAP1_LINK_H

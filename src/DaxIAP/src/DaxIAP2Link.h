#ifndef DAX_IAP2_LINK_H
#define DAX_IAP2_LINK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "DaxArray.h"
#include "DaxIAP2LinkFramer.h"
#include "DaxIAP2LinkNegotiation.h"
#include "DaxIAP2Packet.h"
#include "DaxIAP2PacketRing.h"
#include "DaxSignal.h"
#include "DaxThread.h"
#include "IDaxOptions.h"
#include "base/DaxIAPResponseUtils.h"
#include "base/DaxIAPSharedRef.h"

class DaxIAPTransport;

/// What the link tells its owner (the protocol engine).
class IDaxIAP2LinkListener {
 public:
  virtual ~IDaxIAP2LinkListener() {}
  /// A received data packet, in order; called on the link's control thread
  /// without the link's mutex, so it may call SendPackets. The link drops
  /// its reference after the call: take one to keep the packet. The result
  /// is ignored.
  virtual VelmoraError OnPacket(DaxIAP2Packet* packet) = 0;
  /// The link has failed with error (the first cause); called exactly once,
  /// on the thread that failed, without the link's mutex.
  virtual void OnLinkError(VelmoraError error) = 0;
  /// The control thread has delivered every packet it holds and is about
  /// to wait: called on it, without the link's mutex, for the owner's
  /// timed work. True with *next (CLOCK_MONOTONIC) when the owner wants to
  /// be called again by then even if no packet comes.
  virtual bool OnControlIdle(struct timespec* next) {
    (void)next;
    return false;
  }
  /// The device has acknowledged the message SendMarked sent with tag:
  /// called on the control thread, without the link's mutex, after every
  /// packet the device sent before that acknowledgement and before any it
  /// sent with or after it.
  virtual void OnControlMark(uint32_t tag) { (void)tag; }
};

/// The iAP2 link of one connected Apple device: it synchronises with the
/// device (SYN negotiation of parameters and sessions) and then carries
/// the packets of the control (1), file-transfer (2) and External
/// Accessory (3) sessions with cumulative acknowledgement, extended
/// acknowledgement and retransmission, handing every received data packet
/// in order to its listener.
///
/// Threads: "DaxIAP2Link::Send()" numbers, sends and retransmits;
/// "DaxIAP2Link::Recv()" reads the transport, frames, orders,
/// acknowledges and writes what a read calls for; "DaxIAP2Link::Ctrl()"
/// calls OnPacket. The link owns them: Create starts them, Delete joins
/// them. They end once the link has failed, so the owner aborts the
/// transport before Delete.
///
/// How work moves between them: each packet's wire form is built once, by
/// the caller of SendPackets, outside the mutex; packets leave in passes,
/// one written at a time (m_writing): a pass takes every due packet of the
/// window, stamps their headers under the mutex and writes them with the
/// mutex released. The receive thread frames a whole read without the
/// mutex, takes the mutex once to order it and then writes the pass it
/// called for; the control thread takes every waiting packet at once. A
/// thread is woken only when there is work for it (m_send_waiting,
/// m_ctrl_waiting).
///
/// m_mutex guards every member below it except the create counter
/// (atomic), the framer and the read buffer (receive thread only) and the
/// link packet and gather buffer (the writer of the pass under way, which
/// m_writing names under the mutex).
class DaxIAP2Link {
 public:
  /// Nothing created yet; queues empty; schedule allowance 10 ms.
  DaxIAP2Link();
  /// Delete, then frees what is left.
  virtual ~DaxIAP2Link();
  DaxIAP2Link(const DaxIAP2Link&) = delete;
  DaxIAP2Link& operator=(const DaxIAP2Link&) = delete;

  /// Starts the threads, proposes parameters (flags: kIAP2Link...) and
  /// returns once the device accepted the proposal (0) or the link failed
  /// (30 or 164; the listener then heard the cause). 12 when the threading
  /// resources, a thread or the SYN cannot be made: threads already started
  /// are then told to end (status 30, the listener not called), so that
  /// Delete joins them once the transport is aborted. options (may be null)
  /// gives "iap.thread_schedule_ms" (the schedule allowance taken off the
  /// acknowledgement delay, default 10) and "iap.thread_priority" (of the
  /// send and receive threads). The transport and listener are not owned
  /// and must outlive Delete. At most ten SYNs per Create.
  VelmoraError Create(IDaxOptions* options, DaxIAPTransport* transport, IDaxIAP2LinkListener* listener,
                      const DaxIAP2LinkParams& parameters, uint32_t flags);
  /// Joins the threads (the first call after Create; later calls only log)
  /// and forgets queues, records, transport and listener. Always 0.
  VelmoraError Delete();

  /// Queues length bytes of session session_id, cut to the device's
  /// packet size. asynchronous false waits until the last piece is
  /// acknowledged or the link fails (then 30 or 164); an empty payload
  /// returns 0 at once. response (asynchronous sends only; may be empty)
  /// hears each piece's completion. dump_offset limits logged payload bytes
  /// (0: no limit). 11 response with a synchronous send; 13 session not
  /// available (control before synchronisation, file transfer or External
  /// Accessory not proposed); 12; the link status once failed. Any thread,
  /// also from OnPacket.
  VelmoraError SendPackets(const uint8_t* data, size_t length, uint8_t session_id, bool asynchronous,
                           size_t dump_offset, const DaxWeakRef<DaxIAPResponse>& response);

  /// The device's values (governing sending), read after synchronisation.
  DaxIAP2LinkRecord PeerRecord();
  /// The accessory's accepted values (governing receiving).
  DaxIAP2LinkRecord HostRecord();
  /// The file-transfer session version the device agreed; 0 when not proposed.
  uint8_t FileTransferVersion();
  /// 0 while the link works; 30 or 164 once it failed.
  VelmoraError Status();
  /// Waits until the device has acknowledged every packet queued so far
  /// (without acknowledgements: until each is out), at most timeout_ms:
  /// 0, 24 at the bound, the link status once failed. Any thread but the
  /// control thread.
  VelmoraError WaitUntilAcknowledged(uint32_t timeout_ms);
  /// SendPackets of a synchronous message whose acknowledgement the
  /// control thread reports in the order of the device's packets (the
  /// listener's OnControlMark with tag, not 0). 11 for an empty payload or
  /// tag 0; else as SendPackets. Any thread but the control thread.
  VelmoraError SendMarked(const uint8_t* data, size_t length, uint8_t session_id, uint32_t tag);
  /// Has the control thread call the listener's OnControlIdle soon
  /// (once it has delivered what it holds) even when no packet comes.
  /// Any thread; never waits for the control thread.
  void WakeControl();

 private:
  static int32_t SendThreadEntry(void* self);
  static int32_t RecvThreadEntry(void* self);
  static int32_t CtrlThreadEntry(void* self);
  VelmoraError ThreadSend();
  VelmoraError ThreadRecv();
  VelmoraError ThreadCtrl();

  // Everything below runs with m_mutex held.
  void ResetSequenceLocked();
  /// SendPackets, the last piece carrying mark (owned; may be null).
  VelmoraError SendPacketsCarrying(const uint8_t* data, size_t length, uint8_t session_id, bool asynchronous,
                                   size_t dump_offset, const DaxWeakRef<DaxIAPResponse>& response,
                                   DaxIAP2Packet* mark);
  /// Completes packet with result; a success hands the mark it carries
  /// to the control queue.
  void CompletePacketLocked(DaxIAP2Packet* packet, VelmoraError result);
  void FailLocked(VelmoraError error);
  void QuietFailLocked();
  VelmoraError DoDeliverSYNLocked();
  void FillWindowLocked();
  /// Wakes the send thread when it waits and, with due set, only when due
  /// comes before the time it waits for.
  void WakeSenderLocked(const struct timespec* due);
  /// Numbers and stamps packet for its next send.
  VelmoraError StampLocked(DaxIAP2Packet* packet);
  /// A pass: every due packet of the window into batch
  /// (each with a reference of the batch), preceded by an EAK or, when no
  /// packet carries the acknowledgement, a pure ACK that is owed, as
  /// *link. *stop is the error a packet's spent budget ends the link with
  /// once what was taken before it is out.
  VelmoraError TakeDueLocked(DaxIAP2Packet** batch, uint32_t* count, bool* link, VelmoraError* stop);
  /// Builds the link packet (pure ACK or EAK) with control and payload.
  VelmoraError PrepareLinkPacketLocked(uint8_t control, const uint8_t* payload, uint32_t length, const char* function);
  /// Writes the link packet (when link) and then the batch, in order,
  /// without the mutex: small packets gathered into one write.
  VelmoraError WriteBatch(DaxIAP2Packet* const* batch, uint32_t count, bool link);
  void FinishBatchLocked(DaxIAP2Packet** batch, uint32_t count, bool taken, VelmoraError result);
  /// One pass: takes what is due and writes it without the mutex (held on
  /// entry and return; no other pass under way). *wrote whether anything
  /// went out. The error ends the link.
  VelmoraError WritePassLocked(bool* wrote);
  /// Whether a pass would write something now.
  bool PassDueLocked();
  /// Orders and acknowledges one framed packet.
  VelmoraError TakeReceivedLocked(DaxIAP2Packet* packet, size_t skipped);
  /// Sets how much of a received packet its dump may show: a secret
  /// control message shows its header only and every further packet of it
  /// nothing; a packet whose message is not known shows nothing either.
  void HideReceivedSecretLocked(DaxIAP2Packet* packet);
  VelmoraError ThreadRecvPacketLocked(DaxIAP2Packet* packet);
  VelmoraError ProcessInSequenceLocked(DaxIAP2Packet* packet, bool* delivered, bool* stop);
  VelmoraError ProcessSYNLocked(DaxIAP2Packet* packet);
  VelmoraError ProcessEAKLocked(DaxIAP2Packet* packet);
  void ProcessACKLocked(uint8_t pan);
  VelmoraError ThreadSendACKLocked(uint8_t psn);
  /// Asks the next pass for an acknowledgement at once (it rides on the
  /// next due packet when there is one).
  VelmoraError AckNowLocked();
  /// Asks the next pass for an EAK listing the out-of-order buffer as it
  /// is now.
  VelmoraError ThreadSendEAKLocked();
  static void ReleaseQueue(DaxIAP2PacketRing* queue);
  static void ReleaseList(DaxArray<DaxIAP2Packet*>* list);
  void CompleteQueueLocked(DaxIAP2PacketRing* queue, VelmoraError result);
  bool FindNextSendTimeLocked(struct timespec* when);

  volatile int32_t m_create_count;
  DaxIAP2LinkFramer m_framer;          ///< receive thread only
  DaxArray<uint8_t> m_read_buffer;     ///< receive thread only

  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;  ///< 0 created, -1 not
  DaxMonotonicCondition m_send_cond;
  DaxMonotonicCondition m_state_cond;
  DaxMonotonicCondition m_ctrl_cond;
  DaxThread m_send_thread;
  DaxThread m_recv_thread;
  DaxThread m_ctrl_thread;
  DaxIAP2Packet* m_link_packet;  ///< the pure ACK or EAK being sent; the pass's writer only
  DaxArray<uint8_t> m_gather;    ///< small packets written together; the pass's writer only
  DaxIAP2PacketRing m_pend_queue;
  DaxIAP2PacketRing m_send_queue;
  DaxIAP2PacketRing m_ctrl_queue;
  DaxArray<DaxIAP2Packet*> m_out_of_order;
  struct timespec m_ack_deadline;  ///< {0, 0}: no acknowledgement pending
  bool m_ack_now;                  ///< an acknowledgement must leave with the next pass
  bool m_eak_pending;              ///< an EAK listing m_eak_list must leave
  uint32_t m_eak_count;
  uint8_t m_eak_list[128];
  bool m_send_waiting;               ///< the send thread waits on m_send_cond
  struct timespec m_send_wake_at;    ///< until when it waits; {0, 0} without limit
  bool m_ctrl_waiting;               ///< the control thread waits on m_ctrl_cond
  bool m_ctrl_wake;                  ///< OnControlIdle asked for by WakeControl
  uint32_t m_writing_taken;          ///< packets out of the send queue being written (no acknowledgements)
  bool m_writing;                    ///< a pass is being written (by the send or the receive thread)
  bool m_sender_waits_for_writer;    ///< the send thread waits for that pass to end
  bool m_recv_ordering;              ///< the receive thread orders a read and writes what it asks for after
  bool m_create_waiting;             ///< Create waits for the synchronisation's acknowledgement to be out
  uint32_t m_psn_counter;
  uint32_t m_last_received;      ///< all bits set: nothing received yet
  uint32_t m_peer_initial_psn;   ///< all bits set: not synchronised
  uint32_t m_last_acknowledged;  ///< the PAN of the last packet sent
  bool m_zero_ack;
  // What the dumps of received control packets may show (receive thread,
  // under m_mutex): bytes of the message being received still to come in
  // later packets, whether that message is a secret, whether the stream
  // position is known (an out-of-order packet makes it unknown until the
  // next message start), and each PSN's dump offset for its repeats.
  uint32_t m_recv_message_remaining = 0;
  bool m_recv_message_secret = false;
  bool m_recv_stream_known = true;
  size_t m_recv_dump_offset[256] = {};
  DaxIAP2LinkNegotiation m_negotiation;
  DaxIAPTransport* m_transport;
  IDaxIAP2LinkListener* m_listener;
  VelmoraError m_status;
  uint32_t m_flags;
  uint32_t m_schedule_allowance;
  uint32_t m_syn_tries;
};

#endif  // DAX_IAP2_LINK_H

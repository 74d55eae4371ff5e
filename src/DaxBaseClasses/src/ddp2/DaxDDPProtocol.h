#ifndef DAX_DDP_PROTOCOL_H
#define DAX_DDP_PROTOCOL_H

// The request/response traffic of one DDP connection (docs/ddp.md): framing
// on a DDPTransport, numbered outgoing messages written one at a time,
// incoming responses handed to the thread that waits for them and every
// other incoming message to a receive function. Compiled into the plug-ins
// that use it; needs no C++ library.

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "DDPBuffer.h"
#include "DDPTransport.h"
#include "DaxArray.h"
#include "DaxFunction.h"
#include "DaxSharedPtr.h"

namespace dax {

/// One received message and the read position in it (9 when handed out).
struct ReceivedBuffer {
  shared_ptr<DDPReadBuffer> buffer;
  uint64_t position = 0;
};

/// A mutex of the normal kind with its creation status (-1 not created, 0 created).
struct DDPMutex {
  pthread_mutex_t mutex;
  int32_t status = -1;
  /// 0; 13 when created already; 12 when the system refuses.
  VelmoraError Create();
  void Destroy();
  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }
};

/// A condition on the monotonic clock with its creation status.
struct DDPCondition {
  pthread_cond_t cond;
  int32_t status = -1;
  VelmoraError Create();
  void Destroy();
  void wait(DDPMutex& mutex) { pthread_cond_wait(&cond, &mutex.mutex); }
  /// Waits until deadline (CLOCK_MONOTONIC): true once it has passed.
  bool wait_until(DDPMutex& mutex, const struct timespec& deadline) {
    return pthread_cond_timedwait(&cond, &mutex.mutex, &deadline) == ETIMEDOUT;
  }
  void broadcast() { pthread_cond_broadcast(&cond); }
};

class DDPProtocolImpl {
 public:
  typedef function<void(const ReceivedBuffer&)> ReceiveFunction;

  DDPProtocolImpl();
  ~DDPProtocolImpl();
  DDPProtocolImpl(const DDPProtocolImpl&) = delete;
  DDPProtocolImpl& operator=(const DDPProtocolImpl&) = delete;

  /// Points self_ref at the holder the object lives in (before Create).
  void set_self(const shared_ptr<DDPProtocolImpl>& self) { m_self = weak_ptr<DDPProtocolImpl>(self); }
  /// Binds the transport and the receive function (null: incoming requests
  /// are logged and dropped) and creates the locks: 0, 12 without a
  /// transport or when a lock cannot be made, 13 when created already.
  VelmoraError Create(const shared_ptr<DDPTransport>& transport, const ReceiveFunction& recv_fn);
  /// A new message of type with the next id; empty when memory runs out.
  shared_ptr<DDPSharedWriteBuffer> create_buffer(uint8_t type);
  /// Queues a message for writing and returns at once.
  void async_send_buffer(const shared_ptr<DDPSharedWriteBuffer>& buffer);
  /// Sends a request and waits for its response: the peer's, or a made-up
  /// one holding 12 (the request could not be written), 14 (the
  /// connection ended first) or 24 (timeout_ms passed first; a response
  /// that comes later is dropped). timeout_ms 0 waits without a bound.
  /// Empty only when memory runs out. Never on the transport's thread.
  ReceivedBuffer sync_send_buffer(const shared_ptr<DDPSharedWriteBuffer>& buffer, uint32_t timeout_ms = 0);
  /// Starts reading (the connect completion, success or not).
  void start_receiving();
  /// Lets the transport go (teardown): later completions touch it no more.
  void detach_transport();

  /// True once the connection has ended (and before it started).
  bool closed();
  /// The next id's counter (tests preset it to reach the wrap).
  void preset_counter(uint64_t counter);
  /// Requests waiting for their response now.
  uint32_t awaiting();
  /// The read buffer's capacity in bytes.
  uint32_t read_buffer_capacity() const { return m_read_buffer.capacity(); }

 private:
  shared_ptr<DDPTransport> transport();
  void fail_unsent(const shared_ptr<DDPSharedWriteBuffer>& buffer);
  void write_head(const shared_ptr<DDPProtocolImpl>& self, const shared_ptr<DDPSharedWriteBuffer>& head,
                  size_t position);
  void handle_write(const shared_ptr<DDPProtocolImpl>& self, VelmoraError error, size_t written, size_t position);
  void read_next_header(const shared_ptr<DDPProtocolImpl>& self);
  void handle_read_header(const shared_ptr<DDPProtocolImpl>& self, VelmoraError error, size_t count);
  void read_body(const shared_ptr<DDPProtocolImpl>& self, uint32_t got);
  void handle_read(const shared_ptr<DDPProtocolImpl>& self, VelmoraError error, size_t count, uint32_t position);
  void handle_received_buffer(const ReceivedBuffer& received);
  void handle_eof();
  void forget_awaited(uint32_t id);
  static bool made_up(uint32_t id, uint8_t request_type, VelmoraError error, ReceivedBuffer* out);

  weak_ptr<DDPProtocolImpl> m_self;
  shared_ptr<DDPTransport> m_transport;
  DDPMutex m_counter_mutex;
  uint64_t m_counter;
  DDPMutex m_send_mutex;
  DaxArray<shared_ptr<DDPSharedWriteBuffer>> m_send_queue;
  ReceiveFunction m_recv_fn;
  DDPMutex m_recv_mutex;
  DDPCondition m_recv_condition;
  DaxArray<ReceivedBuffer> m_responses;
  // Ids of requests sent and not yet answered: only their responses are kept.
  DaxArray<uint32_t> m_awaited;
  uint8_t m_closed;
  DaxArray<uint8_t> m_read_buffer;
};

}  // namespace dax

#endif  // DAX_DDP_PROTOCOL_H

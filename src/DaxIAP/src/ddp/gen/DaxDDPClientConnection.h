#ifndef DAX_DDP_CLIENT_CONNECTION_H
#define DAX_DDP_CLIENT_CONNECTION_H

// What the client stubs of the remote services share: one connection to
// the serving process (transport thread, protocol, the dispatcher its own
// requests run on), the lock of the stub's callback lists and the request
// convention (stub id, service name, request name, then the arguments).

#include "DDPBuffer.h"
#include "DDPTransport.h"
#include "DaxDDPProtocol.h"
#include "DaxLogEx.h"
#include "DaxSharedPtr.h"
#include "DaxSocket.h"

namespace dax {
namespace ddp {

class ClientConnection {
 public:
  /// Runs an incoming request of the serving process on the dispatcher
  /// thread (the stub that owns the connection decodes and answers it).
  typedef void (*RunRequest)(ClientConnection* connection, const ReceivedBuffer& received);

  /// service: the class name every request carries; log: the stub's
  /// logger; run: what the dispatcher does with each incoming request.
  ClientConnection(const char* service, const DaxLogEx::Logger& log, RunRequest run);
  /// Runs Teardown.
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  /// How long the connect and each request wait for the serving process
  /// unless the options say otherwise (milliseconds).
  static constexpr uint32_t kDefaultCallTimeoutMs = 5000;
  /// Sets that bound (0 gives the default); before Construct.
  void set_call_timeout(uint32_t timeout_ms) { m_call_timeout_ms = timeout_ms ? timeout_ms : kDefaultCallTimeoutMs; }
  uint32_t call_timeout() const { return m_call_timeout_ms; }

  /// Connects to address and starts the connection: 0 once the connection
  /// is up and the dispatcher runs; 12 when the peer cannot be reached or
  /// memory runs out, 24 when the connect has not completed within the
  /// call bound, 13 when called twice, or the transport's error.
  VelmoraError Construct(const DaxSockAddr& address, uint32_t stub_id);
  /// Stops the dispatcher (no callback request runs afterwards) and ends
  /// the connection; waiting requests get 14. Idempotent; never from a
  /// callback.
  void Teardown();

  /// A request buffer carrying the convention's first three values (stub
  /// id, service name, request); empty unless Construct succeeded, or
  /// without memory.
  shared_ptr<DDPSharedWriteBuffer> begin_request(uint8_t type, const char* request);
  /// Sends a request and reads its error; 13 unless Construct succeeded
  /// (requests after a failed one are refused at once), 12 for an
  /// empty or overfull buffer, 24 when the serving process has not
  /// answered within the call bound. On 0 *reply (when given) holds the response
  /// with its position after the error.
  VelmoraError send_request(const shared_ptr<DDPSharedWriteBuffer>& request, ReceivedBuffer* reply = nullptr);
  /// The error of a received reply (send_request's reading of it): the
  /// error, with *reply (when given) the reply positioned after it; 12 for
  /// no reply; 11 (logged to log) when the reply does not start with an
  /// error value, *reply untouched.
  static VelmoraError TakeReply(const ReceivedBuffer& received, ReceivedBuffer* reply, const DaxLogEx::Logger& log,
                                const void* self);
  /// Queues a message (an answer to an incoming request) for writing.
  void send_async(const shared_ptr<DDPSharedWriteBuffer>& message);
  /// The receive function handed to the protocol: queues the request for
  /// the dispatcher thread and returns at once.
  void post_request(const ReceivedBuffer& received);

  uint32_t stub_id() const { return m_stub_id; }
  /// True once Construct succeeded.
  bool connected() const { return m_connected; }
  /// True once the connection has ended (or never came up).
  bool connection_ended() { return !m_protocol || m_protocol->closed(); }

 protected:
  DDPMutex m_cbs_lock;

 private:
  struct ConnectionHandler {
    DDPMutex mutex;
    DDPCondition condition;
    int32_t state = 0;  // 0 pending, 1 connected, -1 failed
  };

  const char* m_service;
  const DaxLogEx::Logger& m_log;
  RunRequest m_run;
  shared_ptr<DDPProtocolImpl> m_protocol;
  shared_ptr<DDPTransportThread> m_transport;
  ConnectionHandler m_connection_handler;
  uint32_t m_stub_id;
  uint32_t m_call_timeout_ms = kDefaultCallTimeoutMs;
  DDPSingleThreadDispatcher m_dispatcher;
  bool m_constructed;
  // Set by a Construct that succeeded: requests are refused (13) otherwise.
  bool m_connected;
  bool m_torn_down;
};

}  // namespace ddp
}  // namespace dax

#endif  // DAX_DDP_CLIENT_CONNECTION_H

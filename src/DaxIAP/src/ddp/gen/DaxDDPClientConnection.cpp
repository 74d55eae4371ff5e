/*
 * Runs one client connection to a serving process from connect to shutdown. Construct brings up
 * the transport thread, the protocol above it and, last, the dispatcher; requests are refused
 * until all three are up. An outgoing request is built by begin_request and sent by send_request,
 * which waits for the reply and takes the leading error off it through TakeReply. Incoming
 * requests arrive through post_request, which only queues them for the dispatcher thread. Teardown
 * ends the parts once and in a fixed order, because the threads still use this object's members
 * until they have been stopped.
 */
#include "DaxDDPClientConnection.h"

#include <time.h>

namespace dax {
namespace ddp {

ClientConnection::ClientConnection(const char* service, const DaxLogEx::Logger& log, RunRequest run)
    : m_service(service), m_log(log), m_run(run), m_stub_id(0), m_constructed(false), m_connected(false),
      m_torn_down(false) {
  // Made here so that the lists work before and without a connection; a
  // failure shows in its status (Construct then fails with it).
  m_cbs_lock.Create();
}

ClientConnection::~ClientConnection() {
  Teardown();
  m_cbs_lock.Destroy();
  // Released only after Teardown: m_connected stays set there, so a request made between Teardown
  // and this point still dereferences m_protocol.
  m_transport.reset();
  m_protocol.reset();
}

VelmoraError ClientConnection::Construct(const DaxSockAddr& address, uint32_t stub_id) {
  if (m_constructed || m_torn_down) return DAXERR_NOT_AVAILABLE;
  // Set before the first step that can fail, so a failed Construct cannot be repeated on the same
  // object; a second call gets 13.
  m_constructed = true;
  m_stub_id = stub_id;
  VelmoraError err = m_connection_handler.mutex.Create();
  if (!err) {
    err = m_connection_handler.condition.Create();
    if (err) m_connection_handler.mutex.Destroy();
  }
  if (err) {
    DAXLOG(m_log, 4, "[0x%p]->Construct: m_connection_handler.Create() = %e", static_cast<void*>(this), err);
    return err;
  }
  m_connection_handler.state = 0;
  err = m_cbs_lock.status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(m_log, 4, "[0x%p]->Construct: m_cbs_lock.Create() = %e", static_cast<void*>(this), err);
    return err;
  }
  m_transport = shared_ptr<DDPTransportThread>::make();
  if (!m_transport) {
    DAXLOG(m_log, 4, "[0x%p]->Construct: allocate m_transport = %e", static_cast<void*>(this),
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  uint32_t family = address.family();
  uint32_t socket_type = family == DAX_SOCKET_FAMILY_LOCAL ? DAX_SOCKET_TYPE_LOCAL_STREAM : DAX_SOCKET_TYPE_TCP;
  err = m_transport->Create(socket_type, family);
  if (err) {
    DAXLOG(m_log, 4, "[0x%p]->Construct: m_transport->Create(%d) = %e", static_cast<void*>(this),
           static_cast<int>(family), err);
    return err;
  }
  m_protocol = shared_ptr<DDPProtocolImpl>::make();
  if (!m_protocol) {
    DAXLOG(m_log, 4, "[0x%p]->Construct: allocate m_protocol = %e", static_cast<void*>(this),
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_protocol->set_self(m_protocol);
  shared_ptr<DDPProtocolImpl> protocol = m_protocol;
  // The completion owns a reference to the protocol but has only a plain pointer to the handler,
  // which is a member of this object.
  ConnectionHandler* handler = &m_connection_handler;
  // The connect completion: reports the result to wait_connect and starts
  // reading either way (after a failure the read fails and ends the protocol).
  DDPConnectCompletion completion = [handler, protocol](VelmoraError e) {
    // The lock stays held across start_receiving, so Construct, although woken by the broadcast,
    // cannot go on before reading has been started.
    handler->mutex.lock();
    handler->state = e ? -1 : 1;
    handler->condition.broadcast();
    protocol->start_receiving();
    handler->mutex.unlock();
  };
  // A completion that tests empty could not be stored, which is reported as lack of memory.
  err = completion ? m_transport->connect(address, completion) : DAXERR_OUT_OF_MEMORY;
  if (err) {
    // Without a protocol, connection_ended answers true and Teardown has nothing to detach.
    m_protocol.reset();
    DaxString where;
    address.toString(&where);
    DAXLOG(m_log, 4, "[0x%p]->Construct: m_transport->connect(%s) = %e", static_cast<void*>(this),
           where.c_str(), err);
    return err;
  }
  ClientConnection* self = this;
  DDPProtocolImpl::ReceiveFunction receive = [self](const ReceivedBuffer& r) { self->post_request(r); };
  err = receive ? m_protocol->Create(shared_ptr<DDPTransport>(m_transport), receive) : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(m_log, 4, "[0x%p]->Construct: m_protocol->Create(0x%p, ...) = %e",
           static_cast<void*>(this), static_cast<void*>(m_transport.get()), err);
    return err;
  }
  // Started only after the protocol has its transport and receive function, since the connect
  // completion calls start_receiving on it.
  err = m_transport->start();
  if (err) {
    DAXLOG(m_log, 4, "[0x%p]->Construct: m_transport.start() = %e", static_cast<void*>(this), err);
    return err;
  }
  // An absolute deadline on the monotonic clock, so neither early wakeups nor changes of the wall
  // clock stretch the wait. With a bound of 1500 ms and a current tv_nsec of 700000000, the sum is
  // 1200000000, which carries to one more second and 200000000.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(m_call_timeout_ms / 1000);
  deadline.tv_nsec += static_cast<long>(m_call_timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  m_connection_handler.mutex.lock();
  bool late = false;
  while (m_connection_handler.state == 0 && !late)
    late = m_connection_handler.condition.wait_until(m_connection_handler.mutex, deadline);
  // The outcome is judged by the state and not by late, so a connect that completes just at the
  // deadline still counts.
  int32_t state = m_connection_handler.state;
  m_connection_handler.mutex.unlock();
  if (state == 0) {
    // Teardown joins the transport thread before the handler goes, so the
    // connect's completion still finds it.
    DAXLOG(m_log, 4, "[0x%p]->Construct: not connected in %u ms: %e", static_cast<void*>(this), m_call_timeout_ms,
           DAXERR_TIMEOUT);
    return DAXERR_TIMEOUT;
  }
  if (state < 0) {
    DAXLOG(m_log, 4, "[0x%p]->Construct: m_connection_handler.wait_connect() = %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = m_dispatcher.Create();
  // The dispatcher is the last part to come up, so this flag implies that the protocol exists and
  // that callbacks can run.
  if (!err) m_connected = true;
  return err;
}

void ClientConnection::Teardown() {
  // The flag is set even when Construct never ran, which makes a later Construct answer 13.
  if (m_torn_down) return;
  m_torn_down = true;
  // No callback request starts after this; the running one finishes first.
  m_dispatcher.stop();
  m_dispatcher.halt();
  // Joins the transport thread; a pending connect completes here, with 14,
  // so the handler is destroyed only afterwards.
  if (m_transport) m_transport->Delete();
  if (m_protocol) m_protocol->detach_transport();
  m_connection_handler.condition.Destroy();
  m_connection_handler.mutex.Destroy();
}

shared_ptr<DDPSharedWriteBuffer> ClientConnection::begin_request(uint8_t type, const char* request) {
  shared_ptr<DDPSharedWriteBuffer> buffer;
  // Guards the use of m_protocol below, which is empty before Construct and after some of its
  // failures.
  if (!m_connected) return buffer;
  buffer = m_protocol->create_buffer(type);
  if (!buffer) return buffer;
  buffer->push_unsigned32(m_stub_id);
  buffer->push_string(m_service);
  buffer->push_string(request);
  return buffer;
}

VelmoraError ClientConnection::send_request(const shared_ptr<DDPSharedWriteBuffer>& request, ReceivedBuffer* reply) {
  if (!m_connected) return DAXERR_NOT_AVAILABLE;
  if (!request) return DAXERR_OUT_OF_MEMORY;
  // A push that failed while the arguments were added shows up here, so an incomplete request is
  // not sent.
  if (request->error()) return request->error();
  return TakeReply(m_protocol->sync_send_buffer(request, m_call_timeout_ms), reply, m_log, this);
}

VelmoraError ClientConnection::TakeReply(const ReceivedBuffer& received, ReceivedBuffer* reply,
                                         const DaxLogEx::Logger& log, const void* self) {
  if (!received.buffer) return DAXERR_OUT_OF_MEMORY;
  uint64_t position = received.position;
  VelmoraError error = DAX_OK;
  // The return value says whether an error value could be read at all; error is the value the
  // serving process sent.
  if (received.buffer->get_error(&position, &error)) {
    DAXLOG(log, 3, "[0x%p]->send_request: reply %u without its error", self, received.buffer->id());
    return DAXERR_INVALID_ARG;
  }
  // The reply is handed over even when its error is not 0, so callers have to check the result
  // before they read further values.
  if (reply) {
    *reply = received;
    reply->position = position;
  }
  return error;
}

void ClientConnection::send_async(const shared_ptr<DDPSharedWriteBuffer>& message) {
  // Tests the protocol and not m_connected, so an answer can be queued before Construct has set
  // that flag.
  if (m_protocol && message) m_protocol->async_send_buffer(message);
}

void ClientConnection::post_request(const ReceivedBuffer& received) {
  ClientConnection* self = this;
  RunRequest run = m_run;
  // The task holds its own copy, which keeps the buffer referenced after the caller's reference is
  // gone. self is a plain pointer and relies on Teardown stopping the dispatcher before the object
  // goes.
  ReceivedBuffer copy = received;
  DDPTask task = [self, run, copy]() { run(self, copy); };
  VelmoraError err = task ? m_dispatcher.execute(task) : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(m_log, 3, "[0x%p]->post_request: request %u not queued: %e", static_cast<void*>(this),
           received.buffer ? received.buffer->id() : 0u, err);
  }
}

}  // namespace ddp
}  // namespace dax

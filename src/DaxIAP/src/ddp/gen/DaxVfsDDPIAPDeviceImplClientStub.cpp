#include "DaxVfsDDPIAPDeviceImplClientStub.h"

#include "DaxLogEx.h"

namespace dax {
namespace ddp {

namespace {

const DaxLogEx::Description kIAPDeviceClientLogDescription = {"Velmora/DDP/gen/client/IAPDevice",
                                                              "dax::ddp::IAPDeviceClient", 0};
const DaxLogEx::Logger s_iap_device_client_log(kIAPDeviceClientLogDescription);

// Appends ref to list unless it is empty or listed already.
template <class I>
void RegisterCallbackOnce(DaxArray<shared_ptr<I>>* list, const shared_ptr<I>& ref) {
  if (!ref) return;
  for (uint32_t i = 0; i < list->length(); ++i) {
    if ((*list)[i].get() == ref.get()) return;
  }
  list->append(ref);
}

template <class I>
shared_ptr<I> FindCallbackByHandle(const DaxArray<shared_ptr<I>>& list, uint64_t handle) {
  if (handle == 0) return shared_ptr<I>();
  for (uint32_t i = 0; i < list.length(); ++i) {
    if (reinterpret_cast<uintptr_t>(list[i].get()) == handle) return list[i];
  }
  return shared_ptr<I>();
}

}  // namespace

const char IAPDeviceClient::kServiceName[] = "DaxVfsDDPIAPDevice";

IAPDeviceClient::IAPDeviceClient() : m_stub_id(0), m_constructed(false), m_connected(false), m_torn_down(false) {
  DAXLOG(s_iap_device_client_log, 0, "[0x%p]->ctor()", static_cast<void*>(this));
  // Made here so that the lists work before and without a connection; a
  // failure shows in its status (Construct then fails with it).
  m_cbs_lock.Create();
}

IAPDeviceClient::~IAPDeviceClient() {
  Teardown();
  // Last list to first.
  m_cbs15.clear();
  m_cbs14.clear();
  m_cbs13.clear();
  m_cbs12.clear();
  m_cbs11.clear();
  m_cbs10.clear();
  m_cbs9.clear();
  m_cbs8.clear();
  m_cbs7.clear();
  m_cbs6.clear();
  m_cbs5.clear();
  m_cbs4.clear();
  m_cbs3.clear();
  m_cbs2.clear();
  m_cbs1.clear();
  m_cbs0.clear();
  m_cbs_lock.Destroy();
  m_transport.reset();
  m_protocol.reset();
  DAXLOG(s_iap_device_client_log, 0, "[0x%p]->dtor()", static_cast<void*>(this));
}

VelmoraError IAPDeviceClient::Construct(const DaxSockAddr& address, uint32_t stub_id) {
  if (m_constructed || m_torn_down) return DAXERR_NOT_AVAILABLE;
  m_constructed = true;
  m_stub_id = stub_id;
  VelmoraError err = m_connection_handler.mutex.Create();
  if (!err) {
    err = m_connection_handler.condition.Create();
    if (err) m_connection_handler.mutex.Destroy();
  }
  if (err) {
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: m_connection_handler.Create() = %e",
           static_cast<void*>(this), err);
    return err;
  }
  m_connection_handler.state = 0;
  err = m_cbs_lock.status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: m_cbs_lock.Create() = %e", static_cast<void*>(this), err);
    return err;
  }
  m_transport = shared_ptr<DDPTransportThread>::make();
  if (!m_transport) {
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: allocate m_transport = %e", static_cast<void*>(this),
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  uint32_t family = address.family();
  uint32_t socket_type = family == DAX_SOCKET_FAMILY_LOCAL ? DAX_SOCKET_TYPE_LOCAL_STREAM : DAX_SOCKET_TYPE_TCP;
  err = m_transport->Create(socket_type, family);
  if (err) {
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: m_transport->Create(%d) = %e", static_cast<void*>(this),
           static_cast<int>(family), err);
    return err;
  }
  m_protocol = shared_ptr<DDPProtocolImpl>::make();
  if (!m_protocol) {
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: allocate m_protocol = %e", static_cast<void*>(this),
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_protocol->set_self(m_protocol);
  shared_ptr<DDPProtocolImpl> protocol = m_protocol;
  ConnectionHandler* handler = &m_connection_handler;
  // The connect completion: reports the result to wait_connect and starts
  // reading either way (after a failure the read fails and ends the protocol).
  DDPConnectCompletion completion = [handler, protocol](VelmoraError e) {
    handler->mutex.lock();
    handler->state = e ? -1 : 1;
    handler->condition.broadcast();
    protocol->start_receiving();
    handler->mutex.unlock();
  };
  err = completion ? m_transport->connect(address, completion) : DAXERR_OUT_OF_MEMORY;
  if (err) {
    m_protocol.reset();
    DaxString where;
    address.toString(&where);
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: m_transport->connect(%s) = %e", static_cast<void*>(this),
           where.c_str(), err);
    return err;
  }
  IAPDeviceClient* self = this;
  DDPProtocolImpl::ReceiveFunction receive = [self](const ReceivedBuffer& r) { self->post_request(r); };
  err = receive ? m_protocol->Create(shared_ptr<DDPTransport>(m_transport), receive) : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: m_protocol->Create(0x%p, ...) = %e",
           static_cast<void*>(this), static_cast<void*>(m_transport.get()), err);
    return err;
  }
  err = m_transport->start();
  if (err) {
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: m_transport.start() = %e", static_cast<void*>(this), err);
    return err;
  }
  m_connection_handler.mutex.lock();
  while (m_connection_handler.state == 0) m_connection_handler.condition.wait(m_connection_handler.mutex);
  int32_t state = m_connection_handler.state;
  m_connection_handler.mutex.unlock();
  if (state < 0) {
    DAXLOG(s_iap_device_client_log, 4, "[0x%p]->Construct: m_connection_handler.wait_connect() = %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = m_dispatcher.Create();
  if (!err) m_connected = true;
  return err;
}

void IAPDeviceClient::Teardown() {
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

shared_ptr<DDPSharedWriteBuffer> IAPDeviceClient::begin_request(uint8_t type, const char* request) {
  shared_ptr<DDPSharedWriteBuffer> buffer;
  if (!m_connected) return buffer;
  buffer = m_protocol->create_buffer(type);
  if (!buffer) return buffer;
  buffer->push_unsigned32(m_stub_id);
  buffer->push_string(kServiceName);
  buffer->push_string(request);
  return buffer;
}

VelmoraError IAPDeviceClient::send_request(const shared_ptr<DDPSharedWriteBuffer>& request, ReceivedBuffer* reply) {
  if (!m_connected) return DAXERR_NOT_AVAILABLE;
  if (!request) return DAXERR_OUT_OF_MEMORY;
  if (request->error()) return request->error();
  ReceivedBuffer received = m_protocol->sync_send_buffer(request);
  if (!received.buffer) return DAXERR_OUT_OF_MEMORY;
  VelmoraError error = DAX_OK;
  if (received.buffer->get_error(&received.position, &error)) {
    DAXLOG(s_iap_device_client_log, 3, "[0x%p]->send_request: reply %u without its error", static_cast<void*>(this),
           received.buffer->id());
    return DAXERR_INVALID_ARG;
  }
  if (reply) *reply = received;
  return error;
}

void IAPDeviceClient::send_async(const shared_ptr<DDPSharedWriteBuffer>& message) {
  if (m_protocol && message) m_protocol->async_send_buffer(message);
}

void IAPDeviceClient::register_callbacks(const IAPCallbacks& callbacks) {
  if (m_cbs_lock.status != 0) return;
  m_cbs_lock.lock();
#define DAX_DDP_CALLBACK_REGISTER(index, name) RegisterCallbackOnce(&m_cbs##index, callbacks.cb##index);
  DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_REGISTER)
#undef DAX_DDP_CALLBACK_REGISTER
  m_cbs_lock.unlock();
}

template <class I>
bool UnregisterCallbackOnce(DaxArray<shared_ptr<I>>* list, const void* object) {
  for (uint32_t i = 0; i < list->length(); ++i) {
    if (static_cast<const void*>((*list)[i].get()) == object) {
      list->remove(i, 1);
      return true;
    }
  }
  return false;
}

bool IAPDeviceClient::unregister_callback(uint32_t index, const void* object) {
  if (m_cbs_lock.status != 0 || !object) return false;
  bool removed = false;
  m_cbs_lock.lock();
  switch (index) {
#define DAX_DDP_CALLBACK_UNREGISTER(i, name)             \
  case i:                                                \
    removed = UnregisterCallbackOnce(&m_cbs##i, object); \
    break;
    DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_UNREGISTER)
#undef DAX_DDP_CALLBACK_UNREGISTER
    default:
      break;
  }
  m_cbs_lock.unlock();
  return removed;
}

VelmoraError IAPDeviceClient::StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateView& r) {
  shared_ptr<DDPSharedWriteBuffer> request = begin_request(0, "StartCommunicationsUpdates");
  if (!m_connected) return DAXERR_NOT_AVAILABLE;
  if (!request) return DAXERR_OUT_OF_MEMORY;
  request->push_bool(r.Parameter0Present);
  request->push_unsigned8(r.Parameter0);
  request->push_bool(r.Parameter1Present);
  request->push_unsigned8(r.Parameter1);
  request->push_bool(r.Parameter2Present);
  request->push_bool(r.Parameter2);
  request->push_bool(r.Parameter4Present);
  request->push_string(r.Parameter4 ? r.Parameter4 : "");
  const uint8_t eleven[] = {r.Parameter5Present, r.Parameter5, r.Parameter6Present, r.Parameter6,
                            r.Parameter7Present, r.Parameter7, r.Parameter8Present, r.Parameter8,
                            r.Parameter9Present, r.Parameter9, r.Parameter10Present};
  for (uint8_t value : eleven) request->push_bool(value);
  request->push_unsigned8(r.Parameter10);
  request->push_bool(r.Parameter11Present);
  request->push_unsigned8(r.Parameter11);
  const uint8_t twelve[] = {r.Parameter12Present, r.Parameter12, r.Parameter13Present, r.Parameter13,
                            r.Parameter14Present, r.Parameter14, r.Parameter15Present, r.Parameter15,
                            r.Parameter16Present, r.Parameter16, r.Parameter17Present, r.Parameter17};
  for (uint8_t value : twelve) request->push_bool(value);
  return send_request(request);
}

void IAPDeviceClient::push_handles(DDPSharedWriteBuffer* request, const IAPCallbacks& callbacks) {
#define DAX_DDP_CALLBACK_PUSH(index, name) request->push_pointer(static_cast<const void*>(callbacks.cb##index.get()));
  DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_PUSH)
#undef DAX_DDP_CALLBACK_PUSH
}

VelmoraError IAPDeviceClient::OpenIAP(uint32_t* device_type, bool option1, bool option2, bool option3,
                                      bool option4, bool option5, bool option6, uint32_t value,
                                      const DaxString& text, const DaxArray<uint8_t>& bytes,
                                      const IAPCallbacks& callbacks) {
  if (!m_connected) return DAXERR_NOT_AVAILABLE;
  shared_ptr<DDPSharedWriteBuffer> request = begin_request(6, "OpenIAP");
  if (!request) return DAXERR_OUT_OF_MEMORY;
  request->push_bool(option1);
  request->push_bool(option2);
  request->push_bool(option3);
  request->push_bool(option4);
  request->push_bool(option5);
  request->push_bool(option6);
  request->push_unsigned32(value);
  request->push_string(text);
  request->push_binary_array(bytes.data(), bytes.length());
  push_handles(request.get(), callbacks);
  register_callbacks(callbacks);
  ReceivedBuffer reply;
  VelmoraError error = send_request(request, &reply);
  if (error) return error;
  uint32_t type = 0;
  if (reply.buffer->get_unsigned32(&reply.position, &type)) {
    DAXLOG(s_iap_device_client_log, 3, "[0x%p]->OpenIAP: reply %u without the device type", static_cast<void*>(this),
           reply.buffer->id());
    return DAXERR_INVALID_ARG;
  }
  if (device_type) *device_type = type;
  return DAX_OK;
}

VelmoraError IAPDeviceClient::CloseIAP(const IAPCallbacks& callbacks) {
  if (!m_connected) return DAXERR_NOT_AVAILABLE;
  shared_ptr<DDPSharedWriteBuffer> request = begin_request(6, "CloseIAP");
  if (!request) return DAXERR_OUT_OF_MEMORY;
  push_handles(request.get(), callbacks);
  register_callbacks(callbacks);
  return send_request(request);
}

void IAPDeviceClient::post_request(const ReceivedBuffer& received) {
  IAPDeviceClient* self = this;
  ReceivedBuffer copy = received;
  DDPTask task = [self, copy]() { self->run_request(copy); };
  VelmoraError err = task ? m_dispatcher.execute(task) : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(s_iap_device_client_log, 3, "[0x%p]->post_request: request %u not queued: %e", static_cast<void*>(this),
           received.buffer ? received.buffer->id() : 0u, err);
  }
}

void IAPDeviceClient::run_request(const ReceivedBuffer& received) {
  if (m_handler) {
    m_handler(this, received);
    return;
  }
  handle_request(received);
}

#define DAX_DDP_CALLBACK_FIND_DEF(index, name)                                   \
  shared_ptr<name> IAPDeviceClient::find(const name*, uint64_t handle) {         \
    if (m_cbs_lock.status != 0) return shared_ptr<name>();                       \
    m_cbs_lock.lock();                                                           \
    shared_ptr<name> found = FindCallbackByHandle(m_cbs##index, handle);         \
    m_cbs_lock.unlock();                                                         \
    return found;                                                                \
  }
DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_FIND_DEF)
#undef DAX_DDP_CALLBACK_FIND_DEF

uint32_t IAPDeviceClient::callback_count(uint32_t index) {
  if (m_cbs_lock.status != 0) return 0;
  uint32_t count = 0;
  m_cbs_lock.lock();
  switch (index) {
#define DAX_DDP_CALLBACK_COUNT(i, name) \
  case i:                               \
    count = m_cbs##i.length();          \
    break;
    DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_COUNT)
#undef DAX_DDP_CALLBACK_COUNT
    default:
      break;
  }
  m_cbs_lock.unlock();
  return count;
}

}  // namespace ddp
}  // namespace dax

/*
 * Sends the requests of the remote iAP device service and keeps the callback objects that service
 * may name later. Opening or closing writes the fields, then sixteen object addresses as handles,
 * and enters the objects in sixteen lists before sending. An incoming request reaches Run, which
 * passes it to the installed handler or to handle_request, and find turns a handle back into a
 * counted reference. The lists are shared between callers and the dispatcher thread, so they are
 * read and changed under m_cbs_lock, except in the destructor, which tears the connection down
 * first.
 */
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
    // Compares object addresses, not the references themselves, so two references to one object
    // count as a duplicate.
    if ((*list)[i].get() == ref.get()) return;
  }
  list->append(ref);
}

// Matches the handle against the stored addresses without ever dereferencing it, so a stale or
// unknown number just yields an empty reference. The result is a counted copy, which keeps the
// object alive even if its list entry is removed afterwards.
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

IAPDeviceClient::IAPDeviceClient() : ClientConnection(kServiceName, s_iap_device_client_log, &IAPDeviceClient::Run) {
  DAXLOG(s_iap_device_client_log, 0, "[0x%p]->ctor()", static_cast<void*>(this));
}

IAPDeviceClient::~IAPDeviceClient() {
  // Has to happen here: the lists and m_handler are destroyed before the base class destructor
  // runs, and Run needs them for as long as requests can arrive.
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
  DAXLOG(s_iap_device_client_log, 0, "[0x%p]->dtor()", static_cast<void*>(this));
}

void IAPDeviceClient::register_callbacks(const IAPCallbacks& callbacks) {
  if (m_cbs_lock.status != 0) return;
  m_cbs_lock.lock();
#define DAX_DDP_CALLBACK_REGISTER(index, name) RegisterCallbackOnce(&m_cbs##index, callbacks.cb##index);
  // Each table row pairs a field with the list of the same number: row 3 becomes
  // RegisterCallbackOnce(&m_cbs3, callbacks.cb3).
  DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_REGISTER)
#undef DAX_DDP_CALLBACK_REGISTER
  m_cbs_lock.unlock();
}

template <class I>
bool UnregisterCallbackOnce(DaxArray<shared_ptr<I>>* list, const void* object) {
  for (uint32_t i = 0; i < list->length(); ++i) {
    // The object must be given as the interface pointer that was registered. With multiple
    // inheritance, another base's pointer to the same object can hold a different address and
    // would not match.
    if (static_cast<const void*>((*list)[i].get()) == object) {
      // Stopping after one removal is enough, because registration never lists an object twice.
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
      // An index above 15 selects no list, so the answer stays false.
      break;
  }
  m_cbs_lock.unlock();
  return removed;
}

VelmoraError IAPDeviceClient::StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateView& r) {
  shared_ptr<DDPSharedWriteBuffer> request = begin_request(0, "StartCommunicationsUpdates");
  if (!connected()) return DAXERR_NOT_AVAILABLE;
  if (!request) return DAXERR_OUT_OF_MEMORY;
  // A value is written even when its presence flag is false, so the request always has 34 values
  // and each keeps its position.
  request->push_bool(r.Parameter0Present);
  request->push_unsigned8(r.Parameter0);
  request->push_bool(r.Parameter1Present);
  request->push_unsigned8(r.Parameter1);
  request->push_bool(r.Parameter2Present);
  request->push_bool(r.Parameter2);
  request->push_bool(r.Parameter4Present);
  // A null text goes out as an empty string.
  request->push_string(r.Parameter4 ? r.Parameter4 : "");
  // This run of bools ends at the presence flag of Parameter10, because the value that follows it
  // is written as an unsigned byte.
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
// Writes the same get() address that FindCallbackByHandle later compares, in table order. An empty
// reference still takes its place as a null handle, so those after it do not shift.
#define DAX_DDP_CALLBACK_PUSH(index, name) request->push_pointer(static_cast<const void*>(callbacks.cb##index.get()));
  DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_PUSH)
#undef DAX_DDP_CALLBACK_PUSH
}

VelmoraError IAPDeviceClient::OpenIAP(uint32_t* device_type, bool option1, bool option2, bool option3,
                                      bool option4, bool option5, bool option6, uint32_t value,
                                      const DaxString& text, const DaxArray<uint8_t>& bytes,
                                      const IAPCallbacks& callbacks) {
  if (!connected()) return DAXERR_NOT_AVAILABLE;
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
  // Registered before sending, since the serving process may name a handle before the reply is
  // here. If sending fails, the entries stay listed.
  register_callbacks(callbacks);
  ReceivedBuffer reply;
  VelmoraError error = send_request(request, &reply);
  if (error) return error;
  return DecodeDeviceType(*reply.buffer, reply.position, device_type, this);
}

VelmoraError IAPDeviceClient::DecodeDeviceType(const DDPReadBuffer& reply, uint64_t position, uint32_t* type,
                                               const void* self) {
  uint32_t value = 0;
  // Reads into a local, so a short reply leaves the caller's variable alone; position is this
  // function's own copy.
  if (reply.get_unsigned32(&position, &value)) {
    DAXLOG(s_iap_device_client_log, 3, "[0x%p]->OpenIAP: reply %u without the device type", self, reply.id());
    return DAXERR_INVALID_ARG;
  }
  // The caller may pass null to ignore the type, but a reply without it is still an error.
  if (type) *type = value;
  return DAX_OK;
}

VelmoraError IAPDeviceClient::CloseIAP(const IAPCallbacks& callbacks) {
  if (!connected()) return DAXERR_NOT_AVAILABLE;
  shared_ptr<DDPSharedWriteBuffer> request = begin_request(6, "CloseIAP");
  if (!request) return DAXERR_OUT_OF_MEMORY;
  push_handles(request.get(), callbacks);
  // Closing adds to the lists and removes nothing, so these handles can still be found after the
  // request, until unregister_callback or the destructor drops them.
  register_callbacks(callbacks);
  return send_request(request);
}

void IAPDeviceClient::Run(ClientConnection* connection, const ReceivedBuffer& received) {
  // The downcast holds because Run is private and is handed over only by this class's constructor.
  IAPDeviceClient* self = static_cast<IAPDeviceClient*>(connection);
  if (self->m_handler) {
    self->m_handler(self, received);
    return;
  }
  self->handle_request(received);
}

// The unnamed pointer parameter only selects the overload, and so the list. find_callback passes
// null for it, and it is never read.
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
  // The count is a snapshot: another thread may change the list as soon as the lock is released.
  m_cbs_lock.unlock();
  return count;
}

}  // namespace ddp
}  // namespace dax

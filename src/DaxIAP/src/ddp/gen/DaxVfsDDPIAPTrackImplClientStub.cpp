/*
 * Receives the serving process's callbacks for asynchronous track requests and passes each one to
 * the response object it is meant for. Response objects sit in a list guarded by m_cbs_lock, and
 * an object's address doubles as the handle that a callback carries back. A received buffer goes
 * from the static Run to handle_request, which reads interface name, request name and handle in
 * that order, looks the object up and calls it with the lock released. A response must be
 * registered before its handle can be found.
 */
#include "DaxVfsDDPIAPTrackImplClientStub.h"

#include "DaxLogEx.h"

namespace dax {
namespace ddp {

namespace {

const DaxLogEx::Description kIAPTrackClientLogDescription = {"/Velmora/DDP/gen/client/IAPTrack",
                                                             "dax::ddp::IAPTrackClient", 0};
const DaxLogEx::Logger s_iap_track_client_log(kIAPTrackClientLogDescription);

const uint32_t kTrackResponseListStart = 256;

}  // namespace

const char IAPTrackClient::kServiceName[] = "DaxVfsDDPIAPTrack";
const char IAPTrackClient::kResponseInterface[] = "dax::ddp::IAPResponse";

IAPTrackClient::IAPTrackClient() : ClientConnection(kServiceName, s_iap_track_client_log, &IAPTrackClient::Run) {
  DAXLOG(s_iap_track_client_log, 0, "[0x%p]->ctor()", static_cast<void*>(this));
}

IAPTrackClient::~IAPTrackClient() {
  // The list is emptied without m_cbs_lock, so Teardown has to come first: handle_request reads
  // m_cbs for as long as requests can arrive.
  Teardown();
  m_cbs.clear();
  DAXLOG(s_iap_track_client_log, 0, "[0x%p]->dtor()", static_cast<void*>(this));
}

void IAPTrackClient::Run(ClientConnection* connection, const ReceivedBuffer& received) {
  static_cast<IAPTrackClient*>(connection)->handle_request(received);
}

VelmoraError IAPTrackClient::register_response(const shared_ptr<IIAPResponse>& response) {
  if (m_cbs_lock.status != 0 || !response) return DAXERR_OUT_OF_MEMORY;
  m_cbs_lock.lock();
  VelmoraError err = DAX_OK;
  uint32_t length = m_cbs.length();
  if (length == m_cbs.capacity()) {
    // The list grows from 0 to 256, then to 512, 1024 and so on. At 0x80000000 entries the
    // doubling wraps to 0 in 32 bits, which the test below sees as no growth and reports as out of
    // memory.
    uint32_t room = length < kTrackResponseListStart ? kTrackResponseListStart : 2 * length;
    err = room > length ? m_cbs.reserve(room) : DAXERR_OUT_OF_MEMORY;
  }
  if (!err) err = m_cbs.append(response);
  m_cbs_lock.unlock();
  return err;
}

bool IAPTrackClient::unregister_response(const IIAPResponse* response) {
  if (m_cbs_lock.status != 0 || !response) return false;
  bool removed = false;
  m_cbs_lock.lock();
  // Stops at the first match. Registration does not look for duplicates, so a response listed
  // twice needs two calls to be gone.
  for (uint32_t i = 0; i < m_cbs.length() && !removed; ++i) {
    if (m_cbs[i].get() == response) {
      m_cbs.remove(i, 1);
      removed = true;
    }
  }
  m_cbs_lock.unlock();
  return removed;
}

shared_ptr<IIAPResponse> IAPTrackClient::find_response(uint64_t handle) {
  shared_ptr<IIAPResponse> found;
  if (m_cbs_lock.status != 0 || handle == 0) return found;
  m_cbs_lock.lock();
  for (uint32_t i = 0; i < m_cbs.length() && !found; ++i) {
    // The handle is only compared with listed addresses, not dereferenced. The copy taken under
    // the lock keeps the response alive for the caller even if it is unregistered right
    // afterwards.
    if (reinterpret_cast<uintptr_t>(m_cbs[i].get()) == handle) found = m_cbs[i];
  }
  m_cbs_lock.unlock();
  return found;
}

uint32_t IAPTrackClient::response_count() {
  if (m_cbs_lock.status != 0) return 0;
  m_cbs_lock.lock();
  uint32_t count = m_cbs.length();
  m_cbs_lock.unlock();
  return count;
}

void IAPTrackClient::handle_request(const ReceivedBuffer& received) {
  if (!received.buffer) return;
  const DDPReadBuffer* buffer = received.buffer.get();
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap_track_client_log, -1, "[0x%p]->handle_request(%d)", self, static_cast<int>(buffer->id()));
  uint64_t pos = received.position;
  DaxString interface_name, request;
  uint64_t handle = 0;
  if (buffer->get_string(&pos, &interface_name) || interface_name.cmp(kResponseInterface) != 0) {
    DAXLOG(s_iap_track_client_log, 3, "[0x%p]->handle_request(%u): not a request of %s; ignored", self,
           buffer->id(), kResponseInterface);
    return;
  }
  if (buffer->get_string(&pos, &request) || buffer->get_pointer(&pos, &handle)) {
    DAXLOG(s_iap_track_client_log, 3, "[0x%p]->handle_request(%u): no request name or handle; ignored", self,
           buffer->id());
    return;
  }
  bool question = request.cmp("IsCanceled") == 0;
  if (!question && request.cmp("OperationResult") != 0 && request.cmp("SetData") != 0) {
    DAXLOG(s_iap_track_client_log, 3, "[0x%p]->handle_request(%u): unknown request %s; ignored", self, buffer->id(),
           request.c_str());
    return;
  }
  // Called outside the list lock: a wrapper's remove_ptr takes it.
  shared_ptr<IIAPResponse> response = find_response(handle);
  // No return yet: a question still needs its answer, and the other two requests are dropped
  // further down.
  if (!response) {
    DAXLOG(s_iap_track_client_log, 3, "[0x%p]->handle_request(%u): %s for unknown handle 0x%llx", self,
           buffer->id(), request.c_str(), static_cast<unsigned long long>(handle));
  }
  if (question) {
    // A question is always answered, so that the serving process never
    // waits for ever: nobody waits for an outcome behind an unknown handle.
    uint32_t answer = response ? response->IsCanceled() : 0;
    shared_ptr<DDPSharedWriteBuffer> reply = shared_ptr<DDPSharedWriteBuffer>::make(buffer->id(), 1);
    if (reply) {
      reply->push_error(answer);
      send_async(reply);
    }
    return;
  }
  if (!response) return;
  if (request.cmp("OperationResult") == 0) {
    VelmoraError error = DAX_OK;
    if (buffer->get_error(&pos, &error)) {
      DAXLOG(s_iap_track_client_log, 3, "[0x%p]->handle_request(%u): OperationResult without its error", self,
             buffer->id());
      return;
    }
    response->OperationResult(error);
    return;
  }
  // A data block is handed on in place: the request lives until the call
  // returns.
  uint64_t at = pos;
  if (buffer->kind(at) != DDP_KIND_BINARY || buffer->skip(&at)) {
    DAXLOG(s_iap_track_client_log, 3, "[0x%p]->handle_request(%u): SetData without its bytes", self, buffer->id());
    return;
  }
  // pos stays at the start of the block while at has moved past its end; the payload begins 5
  // bytes in. With pos = 40 and at = 145, the bytes start at offset 45 and the length is 100.
  response->SetData(buffer->data() + pos + 5, static_cast<size_t>(at - pos - 5));
}

}  // namespace ddp
}  // namespace dax

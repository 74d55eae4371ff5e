// The serving process's callback requests: each is read against its
// request's layout, handed to the registered callback object whose handle
// it names and answered with that object's result (and, for some, what the
// object gave back). Every request is answered: 16 for an interface or
// request this side does not know, 11 for values that are missing or of
// another kind, 13 for a handle nobody registered.

#include <string.h>

#include "DaxDDPPoolMap.h"
#include "DaxLogEx.h"
#include "DaxVfsDDPIAPDeviceImplClientStub.h"

namespace dax {
namespace ddp {

namespace {

const DaxLogEx::Description kCallbackDecodingLogDescription = {"Velmora/DDP/gen/client/IAPDevice",
                                                               "dax::ddp::IAPDeviceClient", 0};
const DaxLogEx::Logger s_callback_decoding_log(kCallbackDecodingLogDescription);

// One ordinal per request, generated from the same list as kCallbackRequestTable, so an ordinal is
// also the row of its request. kCallbackRequestCount means no match. The enumerators are built
// from the request name alone, so a name used by two interfaces would not compile.
enum CallbackRequestOrdinal : uint32_t {
#define DAX_DDP_REQUEST_ORDINAL(index, iface, request, layout) kCallbackRequest##request,
  DAX_DDP_IAP_CALLBACK_REQUESTS(DAX_DDP_REQUEST_ORDINAL)
#undef DAX_DDP_REQUEST_ORDINAL
      kCallbackRequestCount
};

// The layout has one character for each value of the request, in the order sent;
// CallbackValues::decode interprets it.
struct CallbackRequestEntry {
  uint32_t interface_index;
  const char* request;
  const char* layout;
};

const CallbackRequestEntry kCallbackRequestTable[] = {
#define DAX_DDP_REQUEST_ENTRY(index, iface, request, layout) {index, #request, layout},
    DAX_DDP_IAP_CALLBACK_REQUESTS(DAX_DDP_REQUEST_ENTRY)
#undef DAX_DDP_REQUEST_ENTRY
};

// The position of a name here is compared with interface_index in the request table, so the
// interface list has to stay in the order of the indices used there.
const char* const kCallbackInterfaceNames[kIAPCallbackInterfaces] = {
#define DAX_DDP_INTERFACE_NAME(index, name) "dax::ddp::" #name,
    DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_INTERFACE_NAME)
#undef DAX_DDP_INTERFACE_NAME
};

// A handle is the address of a registered object in this process. It is only compared with the
// listed addresses and never dereferenced, so a stale or invented one finds nothing. The result
// holds its own reference.
template <class I>
shared_ptr<I> CallbackByHandle(const DaxArray<shared_ptr<I>>& list, uint64_t handle) {
  // Without this, handle 0 would match an empty list entry.
  if (handle == 0) return shared_ptr<I>();
  for (uint32_t i = 0; i < list.length(); ++i) {
    if (reinterpret_cast<uintptr_t>(list[i].get()) == handle) return list[i];
  }
  return shared_ptr<I>();
}

}  // namespace

// Walks the layout and checks one value per character: b is a bool, 1, 2, 4 and 8 are unsigned
// numbers of that many bytes, h and i are signed 16 and 32 bit numbers, s is a text, y is binary
// data and a is an array. Numbers are stored at once; for the others the recorded position is what
// text, bytes and array read from later. With "4s", value 0 is kept as a number and value 1 as a
// position. Values after the end of the layout are not looked at.
VelmoraError CallbackValues::decode(const DDPReadBuffer* buffer, uint64_t* pos, const char* layout) {
  m_buffer = buffer;
  m_count = 0;
  for (const char* kind = layout; *kind; ++kind) {
    // Keeps the writes to the fixed arrays below in bounds when a layout is longer than they are.
    if (m_count >= kMaxValues) return DAXERR_INVALID_ARG;
    uint64_t at = *pos;
    uint64_t number = 0;
    VelmoraError err = DAX_OK;
    switch (*kind) {
      case 'b': {
        bool v = false;
        err = buffer->get_bool(pos, &v);
        number = v ? 1 : 0;
        break;
      }
      case '1': {
        uint8_t v = 0;
        err = buffer->get_unsigned8(pos, &v);
        number = v;
        break;
      }
      case '2': {
        uint16_t v = 0;
        err = buffer->get_unsigned16(pos, &v);
        number = v;
        break;
      }
      case '4': {
        uint32_t v = 0;
        err = buffer->get_unsigned32(pos, &v);
        number = v;
        break;
      }
      case '8':
        err = buffer->get_unsigned64(pos, &number);
        break;
      case 'h': {
        int16_t v = 0;
        err = buffer->get_signed16(pos, &v);
        // Widened with its sign, so -1 fills all 64 bits and a cast back to a signed type gives -1
        // again.
        number = static_cast<uint64_t>(static_cast<int64_t>(v));
        break;
      }
      case 'i': {
        int32_t v = 0;
        err = buffer->get_signed32(pos, &v);
        number = static_cast<uint64_t>(static_cast<int64_t>(v));
        break;
      }
      case 's':
        if (buffer->kind(*pos) != DDP_KIND_STRING) {
          err = DAXERR_CORRUPT;
        } else {
          // A text with a zero byte or cut short is refused here, once.
          DaxString probe;
          err = buffer->get_string(pos, &probe);
        }
        break;
      case 'y':
      case 'a':
        // Only the kind and the extent are checked here; the content is read when the callback
        // asks for it.
        if (buffer->kind(*pos) != (*kind == 'y' ? DDP_KIND_BINARY : DDP_KIND_ARRAY)) {
          err = DAXERR_CORRUPT;
        } else {
          err = buffer->skip(pos);
          if (err && *kind == 'a') {
            // An array that states more elements than arrived keeps the
            // whole ones; the relay limits the counts to them.
            BufferArrayIterator it;
            err = buffer->get_array(pos, &it);
          }
        }
        break;
      default:
        err = DAXERR_INVALID_ARG;
        break;
    }
    if (err) {
      *pos = at;
      // Whatever the reader's error was, the caller gets 11, with *pos back at the value that
      // failed so that it can be logged.
      return DAXERR_INVALID_ARG;
    }
    m_kind[m_count] = static_cast<uint8_t>(*kind);
    m_number[m_count] = number;
    m_position[m_count] = at;
    ++m_count;
  }
  return DAX_OK;
}

// Like bytes and array, reads from a copy of the recorded position, so values can be fetched
// repeatedly and in any order. The request buffer is held by plain pointer and has to outlive this
// object.
VelmoraError CallbackValues::text(uint32_t i, DaxString* out) const {
  if (i >= m_count || m_kind[i] != 's') return DAXERR_INVALID_ARG;
  uint64_t at = m_position[i];
  return m_buffer->get_string(&at, out) ? DAXERR_INVALID_ARG : DAX_OK;
}

VelmoraError CallbackValues::bytes(uint32_t i, DaxArray<uint8_t>* out) const {
  if (i >= m_count || m_kind[i] != 'y') return DAXERR_INVALID_ARG;
  uint64_t at = m_position[i];
  // Decode has already checked the kind and skipped over the whole value, so a failure at this
  // point is reported as lack of memory.
  return m_buffer->get_binary_array(&at, out) ? DAXERR_OUT_OF_MEMORY : DAX_OK;
}

VelmoraError CallbackValues::array(uint32_t i, BufferArrayIterator* out) const {
  if (i >= m_count || m_kind[i] != 'a') return DAXERR_INVALID_ARG;
  uint64_t at = m_position[i];
  return m_buffer->get_array(&at, out) ? DAXERR_INVALID_ARG : DAX_OK;
}

VelmoraError IAPDeviceClient::write_pool(DDPWriteBuffer* out, IDaxPool* pool) {
  // No pool means that nothing is written, not even an empty map.
  if (!pool) return DAX_OK;
  uint32_t count = 0;
  // A pool that cannot tell its count is sent as an empty map.
  if (pool->GetItemCount(&count)) count = 0;
  // The entries go to a scratch message first, so that the map states the
  // items that could be read and nothing else.
  DDPWriteBuffer entries(0, 0);
  uint32_t written = 0;
  // Positions in a pool start at 1. An item that cannot be read is left out: with 5 items and the
  // third unreadable, the map states 4.
  for (uint32_t position = 1; position <= count; ++position) {
    PoolItem item;
    VelmoraError err = item.Read(pool, position);
    if (err) {
      DAXLOG(s_callback_decoding_log, 3, "[0x%p]->write_pool: item %u (%s) not read: %e", static_cast<void*>(this),
             position, item.name.c_str(), err);
      continue;
    }
    item.PushTo(&entries);
    ++written;
  }
  // Checked before out is touched, so a failure here leaves no partial map in the answer.
  if (entries.error()) return entries.error();
  out->push_map(written);
  out->push_values_of(entries);
  return out->error();
}

// Reads interface name, request name, handle and values in that order, each step only when the
// ones before it succeeded. The first failure sets result and skips the call, but still leads to
// send_answer.
void IAPDeviceClient::handle_request(const ReceivedBuffer& received) {
  // Without a buffer there is no request id to answer.
  if (!received.buffer) return;
  const DDPReadBuffer* buffer = received.buffer.get();
  DAXLOG(s_callback_decoding_log, -1, "[0x%p]->handle_request(%d)", static_cast<void*>(this),
         static_cast<int>(buffer->id()));
  uint64_t pos = received.position;
  VelmoraError result = DAX_OK;
  CallbackAnswer answer;
  DaxString interface_name, request_name;
  uint64_t handle = 0;
  // Both start one past the last valid index, which stands for not found after the searches below.
  uint32_t interface_index = kIAPCallbackInterfaces;
  uint32_t ordinal = kCallbackRequestCount;
  CallbackValues values;

  if (buffer->get_string(&pos, &interface_name)) {
    DAXLOG(s_callback_decoding_log, 3, "[0x%p]->handle_request(%u): no interface name", static_cast<void*>(this),
           buffer->id());
    result = DAXERR_INVALID_ARG;
  } else {
    for (uint32_t k = 0; k < kIAPCallbackInterfaces; ++k) {
      if (strcmp(interface_name.c_str(), kCallbackInterfaceNames[k]) == 0) interface_index = k;
    }
    if (interface_index == kIAPCallbackInterfaces) {
      DAXLOG(s_callback_decoding_log, 3, "[0x%p]->handle_request(%u): unknown interface \"%s\"",
             static_cast<void*>(this), buffer->id(), interface_name.c_str());
      result = DAXERR_NOT_IMPLEMENTED;
    } else if (buffer->get_string(&pos, &request_name) || buffer->get_pointer(&pos, &handle)) {
      DAXLOG(s_callback_decoding_log, 3, "[0x%p]->handle_request(%u): %s without request name or handle",
             static_cast<void*>(this), buffer->id(), interface_name.c_str());
      result = DAXERR_INVALID_ARG;
    } else {
      for (uint32_t r = 0; r < kCallbackRequestCount; ++r) {
        // The interface has to match too, so a request name sent under another interface is
        // refused as unknown.
        if (kCallbackRequestTable[r].interface_index == interface_index &&
            strcmp(request_name.c_str(), kCallbackRequestTable[r].request) == 0)
          ordinal = r;
      }
      if (ordinal == kCallbackRequestCount) {
        DAXLOG(s_callback_decoding_log, 3, "[0x%p]->handle_request(%u): %s has no request \"%s\"",
               static_cast<void*>(this), buffer->id(), interface_name.c_str(), request_name.c_str());
        result = DAXERR_NOT_IMPLEMENTED;
      } else if (values.decode(buffer, &pos, kCallbackRequestTable[ordinal].layout)) {
        DAXLOG(s_callback_decoding_log, 3,
               "[0x%p]->handle_request(%u): %s of %s: value at %u missing or of another kind",
               static_cast<void*>(this), buffer->id(), request_name.c_str(), interface_name.c_str(),
               static_cast<unsigned>(pos));
        result = DAXERR_INVALID_ARG;
      }
    }
  }

  // Without a working lock the lists cannot be searched, so the request is answered with 13.
  if (!result && m_cbs_lock.status != 0) result = DAXERR_NOT_AVAILABLE;
  if (!result) {
    bool found = true;
    // Held through the search, the callback and the queuing of its answer, so the lists cannot
    // change under a running callback by way of this lock. A slow callback delays everyone who
    // needs it.
    m_cbs_lock.lock();
    switch (ordinal) {
// Makes one case per request: index picks the list to search and request names the method to call.
// An entry with index 0 and request Foo searches m_cbs0 and calls callback->Foo(values, &answer).
#define DAX_DDP_REQUEST_CALL(index, iface, request, layout)                 \
  case kCallbackRequest##request: {                                          \
    shared_ptr<iface> callback = CallbackByHandle(m_cbs##index, handle);     \
    if (callback) {                                                          \
      result = callback->request(values, &answer);                           \
    } else {                                                                 \
      found = false;                                                         \
    }                                                                        \
    break;                                                                   \
  }
      DAX_DDP_IAP_CALLBACK_REQUESTS(DAX_DDP_REQUEST_CALL)
#undef DAX_DDP_REQUEST_CALL
      default:
        // An ordinal that got through decoding has its case above, so this only completes the
        // switch.
        found = false;
        break;
    }
    if (!found) {
      DAXLOG(s_callback_decoding_log, 3, "[0x%p]->handle_request(%u): %s of %s for handle 0x%llx: not registered",
             static_cast<void*>(this), buffer->id(), request_name.c_str(), interface_name.c_str(),
             static_cast<unsigned long long>(handle));
      result = DAXERR_NOT_AVAILABLE;
    }
    send_answer(buffer, result, &answer);
    m_cbs_lock.unlock();
    return;
  }
  send_answer(buffer, result, &answer);
}

// Writes the error first and, when it is 0, the pool's map, the items and the total, each only if
// the callback supplied it. After a failure the answer holds the error alone.
void IAPDeviceClient::send_answer(const DDPReadBuffer* request, VelmoraError result, CallbackAnswer* extras) {
  // The answer repeats the request's id. A request of type 6 is answered with type 7, other types
  // with type 1.
  shared_ptr<DDPSharedWriteBuffer> message =
      shared_ptr<DDPSharedWriteBuffer>::make(request->id(), request->type() == 6 ? 7 : 1);
  if (!message) {
    DAXLOG(s_callback_decoding_log, 4, "[0x%p]->handle_request(%u): no memory for the answer",
           static_cast<void*>(this), request->id());
    return;
  }
  message->push_error(result);
  // The pool's reference goes once it is written, before the answer leaves.
  IDaxPool* pool = extras->pool;
  // Taken out of extras so that the reference is released once, here, also when a failed result
  // means the pool is not written.
  extras->pool = nullptr;
  VelmoraError pool_error = (!result && pool) ? write_pool(message.get(), pool) : DAX_OK;
  if (pool) pool->Release();
  if (!result) {
    if (pool_error) {
      // A pool that cannot be written leaves the answer as the error.
      message = shared_ptr<DDPSharedWriteBuffer>::make(request->id(), request->type() == 6 ? 7 : 1);
      if (!message) return;
      // The first message already begins with result 0, so a new one is needed to carry an error.
      // It reports 12 whatever the pool's error was.
      message->push_error(DAXERR_OUT_OF_MEMORY);
    } else {
      if (extras->has_items) {
        // The items form one flat array, not an array per item: 2 items state 108 values, and
        // extras->items has to hold exactly that many.
        message->push_array(extras->item_count * 54);
        message->push_values_of(extras->items);
      }
      if (extras->has_total) message->push_unsigned64(extras->total);
    }
  }
  // Catches failed pushes from the steps above. The incomplete answer is dropped and replaced by
  // one that holds only the error, so the requester does not get a cut-off message.
  if (message->error()) {
    VelmoraError err = message->error();
    DAXLOG(s_callback_decoding_log, 3, "[0x%p]->handle_request(%u): answer not written: %e",
           static_cast<void*>(this), request->id(), err);
    message = shared_ptr<DDPSharedWriteBuffer>::make(request->id(), request->type() == 6 ? 7 : 1);
    if (!message) return;
    message->push_error(err);
  }
  send_async(message);
}

}  // namespace ddp
}  // namespace dax

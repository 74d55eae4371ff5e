#ifndef DAX_VFS_DDP_IAP_DEVICE_IMPL_CLIENT_STUB_H
#define DAX_VFS_DDP_IAP_DEVICE_IMPL_CLIENT_STUB_H

// The client side of the remote iAP device service "DaxVfsDDPIAPDevice": one
// connection to the serving process (transport thread, protocol, the
// dispatcher its callback requests run on), the request convention, the
// "OpenIAP" and "CloseIAP" requests, and the callback objects whose handles
// were sent. Each list holds a callback object once and never an empty
// reference, so repeated opens cost nothing and a null handle finds nothing.

#include "DDPBuffer.h"
#include "DDPTransport.h"
#include "DaxArray.h"
#include "DaxDDPClientConnection.h"
#include "DaxDDPProtocol.h"
#include "DaxFunction.h"
#include "DaxIAPCommunications.h"
#include "DaxSharedPtr.h"
#include "DaxSocket.h"
#include "DaxString.h"
#include "DaxVfsDDPIAPCallbacks.h"

namespace dax {
namespace ddp {

/// The sixteen callback references of "OpenIAP" and "CloseIAP" (any may be
/// empty: its handle is sent as null).
struct IAPCallbacks {
#define DAX_DDP_CALLBACK_FIELD(index, name) shared_ptr<name> cb##index;
  DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_FIELD)
#undef DAX_DDP_CALLBACK_FIELD
};

class IAPDeviceClient : public ClientConnection {
 public:
  /// Runs on the dispatcher thread for every incoming request that is not a
  /// response; it answers the request itself.
  typedef function<void(IAPDeviceClient*, const ReceivedBuffer&)> RequestHandler;

  /// The service's class name, second value of every request.
  static const char kServiceName[];

  IAPDeviceClient();
  /// Tears down what Teardown has not, then empties the lists.
  ~IAPDeviceClient();
  IAPDeviceClient(const IAPDeviceClient&) = delete;
  IAPDeviceClient& operator=(const IAPDeviceClient&) = delete;

  /// A handler of incoming requests in place of handle_request (before
  /// Construct; tests).
  void set_request_handler(const RequestHandler& handler) { m_handler = handler; }

  /// "OpenIAP": registers the given callbacks and sends the request;
  /// *device_type is set only when the reply's error is 0. 13 unless
  /// Construct succeeded, 14 once the connection has ended, 12 when the
  /// request could not be written.
  VelmoraError OpenIAP(uint32_t* device_type, bool option1, bool option2, bool option3, bool option4,
                       bool option5, bool option6, uint32_t value, const DaxString& text,
                       const DaxArray<uint8_t>& bytes, const IAPCallbacks& callbacks);
  /// The device type of an "OpenIAP" reply whose error was 0 (values at
  /// position): 0 with *type set; 11 (logged) when the reply lacks it,
  /// *type untouched.
  static VelmoraError DecodeDeviceType(const DDPReadBuffer& reply, uint64_t position, uint32_t* type,
                                       const void* self);
  /// "CloseIAP" with the handles of callbacks (registered as for OpenIAP).
  VelmoraError CloseIAP(const IAPCallbacks& callbacks);
  /// Enters the given callbacks in their lists (OpenIAP and CloseIAP do it
  /// before they send; also without a connection).
  void register_callbacks(const IAPCallbacks& callbacks);
  /// Removes the first entry of list index (0 to 15) that refers to
  /// object: true when there was one.
  bool unregister_callback(uint32_t index, const void* object);
  /// "StartCommunicationsUpdates" with the record's 34 values in order
  /// (the text as a string).
  VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateView& record);
  /// Reads one callback request of the serving process, calls the
  /// registered callback it names and answers it (dispatcher thread).
  void handle_request(const ReceivedBuffer& received);
  /// Writes pool as a map of its readable items (nothing for null): key,
  /// then an array of value type, index, value byte count, 0 and the value.
  VelmoraError write_pool(DDPWriteBuffer* out, IDaxPool* pool);

  /// The registered callback of list index whose handle is handle, under
  /// the list lock (empty for 0 or when none matches).
#define DAX_DDP_CALLBACK_FIND(index, name) shared_ptr<name> find(const name*, uint64_t handle);
  DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_FIND)
#undef DAX_DDP_CALLBACK_FIND
  template <class I>
  shared_ptr<I> find_callback(uint64_t handle) {
    return find(static_cast<const I*>(nullptr), handle);
  }
  /// Entries of list index (0 to 15) now.
  uint32_t callback_count(uint32_t index);

 private:
  void push_handles(DDPSharedWriteBuffer* request, const IAPCallbacks& callbacks);
  static void Run(ClientConnection* connection, const ReceivedBuffer& received);
  void send_answer(const DDPReadBuffer* request, VelmoraError result, CallbackAnswer* extras);

#define DAX_DDP_CALLBACK_LIST(index, name) DaxArray<shared_ptr<name>> m_cbs##index;
  DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_CALLBACK_LIST)
#undef DAX_DDP_CALLBACK_LIST
  RequestHandler m_handler;
};

}  // namespace ddp
}  // namespace dax

#endif  // DAX_VFS_DDP_IAP_DEVICE_IMPL_CLIENT_STUB_H

#ifndef DAX_VFS_DDP_IAP_TRACK_IMPL_CLIENT_STUB_H
#define DAX_VFS_DDP_IAP_TRACK_IMPL_CLIENT_STUB_H

// The client side of the remote iAP track service "DaxVfsDDPIAPTrack": one
// connection to the serving process and the response objects whose handles
// its asynchronous requests carried. The serving process reports their
// outcomes through the callback interface "dax::ddp::IAPResponse".

#include "DaxArray.h"
#include "DaxDDPClientConnection.h"
#include "DaxSharedPtr.h"

namespace dax {
namespace ddp {

/// The callback interface "dax::ddp::IAPResponse": one asynchronous
/// request's outcome on its way back to the caller.
class IIAPResponse {
 public:
  virtual ~IIAPResponse() {}
  /// The request's outcome.
  virtual void OperationResult(VelmoraError error) = 0;
  /// 1 while the caller still waits for the outcome, else 0.
  virtual uint32_t IsCanceled() = 0;
  /// Bytes of the reply for the caller.
  virtual void SetData(const uint8_t* bytes, size_t length) = 0;
};

class IAPTrackClient : public ClientConnection {
 public:
  /// The service's class name, second value of every request.
  static const char kServiceName[];
  /// The callback interface the serving process names.
  static const char kResponseInterface[];

  IAPTrackClient();
  /// Tears the connection down, then empties the list.
  ~IAPTrackClient();
  IAPTrackClient(const IAPTrackClient&) = delete;
  IAPTrackClient& operator=(const IAPTrackClient&) = delete;

  /// Lists response (its address is the handle a request carries): 0, or
  /// 12 when the list cannot grow. Room for 256 at first, doubled when full.
  VelmoraError register_response(const shared_ptr<IIAPResponse>& response);
  /// Removes response from the list: true when it was listed.
  bool unregister_response(const IIAPResponse* response);
  /// The listed response of handle (empty for 0 or an unknown one).
  shared_ptr<IIAPResponse> find_response(uint64_t handle);
  /// Entries of the list now.
  uint32_t response_count();
  /// One request of the serving process (dispatcher thread): "OperationResult"
  /// (error), "IsCanceled" (answered with the wrapper's answer, 0 for a
  /// handle not listed) and "SetData" (bytes) of "dax::ddp::IAPResponse";
  /// anything else is logged and left unanswered, as are the first and the
  /// last.
  void handle_request(const ReceivedBuffer& received);

 private:
  static void Run(ClientConnection* connection, const ReceivedBuffer& received);

  DaxArray<shared_ptr<IIAPResponse>> m_cbs;
};

}  // namespace ddp
}  // namespace dax

#endif  // DAX_VFS_DDP_IAP_TRACK_IMPL_CLIENT_STUB_H

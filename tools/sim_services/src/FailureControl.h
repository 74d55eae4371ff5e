// Failures a test orders from a simulated service.
#ifndef HEADUNIT_SIM_FAILURE_CONTROL_H
#define HEADUNIT_SIM_FAILURE_CONTROL_H

#include <hox/HoxServer.h>
#include <hox/WsResource.h>

#include <Poco/JSON/Object.h>

#include <deque>
#include <mutex>
#include <string>

namespace sim {

class RequestLog;

/// The control resource "/headunit_sim/failures" of a server: a test tells
/// it to answer the next requests that match a method and a path with a
/// status and body of its choice, or to close their connection unanswered.
///   POST   {"method":"POST","uri":"/svc/res/id","count":1,"status":503,"body":"<text>"}
///   POST   {"method":"GET","uri":"/svc/res/id","close":true}
///   GET    the orders still pending: {"status":"ok","data":{"pending":[...]}}
///   DELETE drops every pending order
/// "method" "*" matches every method; "uri" is compared with the request's
/// path (its query is ignored); "count" defaults to 1, "status" to 500, and
/// "body" (a text, sent exactly; an object or array is sent as compact JSON)
/// to the empty body. Orders are taken in the order they came. Every answer
/// given in place of the service is in the request log with "injected":
/// "answer" or "close" (status 0 for a close).
class FailureControl : public ZIB::WsResource {
 public:
  FailureControl(ZIB::HoxObject* parent, unsigned port, RequestLog& log);

  /// The server's request filter: the verdict for one request.
  ZIB::HoxRequestVerdict decide(const ZIB::HoxRequest& request);

  void onCreateElement(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  void onReadElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  void onDeleteElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;

 private:
  struct Order {
    std::string method;
    std::string uri;
    int remaining;
    bool close;
    int status;
    std::string body;
    // When above 0: the request is held this long, then handled as usual.
    int stall_ms = 0;
  };

  unsigned _port;
  RequestLog& _log;
  std::mutex _mutex;  // guards _orders
  std::deque<Order> _orders;
};

}  // namespace sim

#endif

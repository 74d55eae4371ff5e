/*
 * Keeps a queue of ordered failures that REST requests fill, list and clear, and that decide()
 * consults for a request before the service handles it. The first order that fits decides the
 * outcome and loses one from its count; at zero it leaves the queue. Since handlers and the filter
 * may run on different threads, the queue is touched only under the mutex, while sleeping, logging
 * and sending happen outside it.
 */
#include "FailureControl.h"

#include "RequestLog.h"

#include <chrono>
#include <thread>

#include <hox/HoxException.h>
#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>

#include <Poco/JSON/Array.h>

#include <sstream>

namespace sim {

namespace {

// Objects and arrays become compact JSON, other values their plain text, so a string body gets no
// quotes added; null becomes the empty body.
std::string bodyText(const Poco::Dynamic::Var& value) {
  if (value.isEmpty()) return std::string();
  if (value.type() == typeid(Poco::JSON::Object::Ptr) || value.type() == typeid(Poco::JSON::Array::Ptr)) {
    std::ostringstream text;
    Poco::JSON::Stringifier::condense(value, text);
    return text.str();
  }
  return value.toString();
}

}  // namespace

FailureControl::FailureControl(ZIB::HoxObject* parent, unsigned port, RequestLog& log)
    : ZIB::WsResource("failures", parent), _port(port), _log(log) {
  _ready = true;
}

ZIB::HoxRequestVerdict FailureControl::decide(const ZIB::HoxRequest& request) {
  ZIB::HoxRequestVerdict verdict;
  // Carried out of the locked block so that the sleep below does not hold the mutex and block
  // other requests or new orders.
  int stall_ms = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto order = _orders.begin(); order != _orders.end(); ++order) {
      if (order->uri != request.getPath()) continue;
      if (order->method != "*" && order->method != request.getMethod()) continue;
      // A stall wins over the order's "close", "status" and "body": the verdict stays as
      // constructed. The break means one request uses up one order, even if later ones match too.
      if (order->stall_ms > 0) {
        stall_ms = order->stall_ms;
        if (--order->remaining <= 0) _orders.erase(order);
        break;
      }
      verdict.action = order->close ? ZIB::HoxRequestVerdict::kClose : ZIB::HoxRequestVerdict::kAnswer;
      verdict.status = order->status;
      verdict.body = order->body;
      // With a count of 2 the first match leaves 1 and the second erases the order. Erasing
      // invalidates the iterator, so the fields are copied before and the loop is left right
      // after.
      if (--order->remaining <= 0) _orders.erase(order);
      break;
    }
  }
  if (stall_ms > 0) {
    // An audio management that is slow to answer: held on the server's
    // thread for this request, then answered as usual.
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    return verdict;
  }
  if (verdict.action == ZIB::HoxRequestVerdict::kRoute) return verdict;
  // Logged before the answer leaves, as every answer of the simulator is.
  const bool close = verdict.action == ZIB::HoxRequestVerdict::kClose;
  _log.record(_port, request.getMethod(), request.getURI(), request.getBody(), close ? 0 : verdict.status,
              {request.get("Content-Type"), close ? "close" : "answer"});
  return verdict;
}

void FailureControl::onCreateElement(ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
  Order order;
  order.method = body->optValue<std::string>("method", "");
  order.uri = body->optValue<std::string>("uri", "");
  // The empty check comes first, so uri[0] is read only when there is a character. The path must
  // start with a slash because decide() compares it for equality with the request's path.
  if (order.method.empty() || order.uri.empty() || order.uri[0] != '/')
    throw ZIB::HoxBadRequestException("an order needs \"method\" and a \"uri\" path");
  order.remaining = body->optValue<int>("count", 1);
  order.close = body->optValue<bool>("close", false);
  order.status = body->optValue<int>("status", 500);
  if (order.remaining < 1) throw ZIB::HoxBadRequestException("\"count\" must be at least 1");
  // A closing order sends no status, so its value is not checked.
  if (!order.close && (order.status < 100 || order.status > 599))
    throw ZIB::HoxBadRequestException("\"status\" must be from 100 to 599");
  order.body = body->has("body") ? bodyText(body->get("body")) : std::string();
  order.stall_ms = body->optValue<int>("stallMs", 0);
  if (order.stall_ms < 0) throw ZIB::HoxBadRequestException("\"stallMs\" must not be negative");
  {
    // Reached only once every check has passed; a rejected order leaves the queue unchanged.
    std::lock_guard<std::mutex> lock(_mutex);
    _orders.push_back(order);
  }
  response.sendOk();
}

void FailureControl::onReadElementList(ZIB::HoxRequest& /*request*/, ZIB::HoxResponse& response) {
  Poco::JSON::Array::Ptr pending = new Poco::JSON::Array;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const Order& order : _orders) {
      Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
      item->set("method", order.method);
      item->set("uri", order.uri);
      // What is left, not what was ordered: an order with count 3 that has matched once shows 2.
      item->set("count", order.remaining);
      item->set("close", order.close);
      item->set("status", order.status);
      item->set("body", order.body);
      item->set("stallMs", order.stall_ms);
      pending->add(item);
    }
  }
  Poco::JSON::Object data;
  data.set("pending", pending);
  response.sendOk(data);
}

void FailureControl::onDeleteElementList(ZIB::HoxRequest& /*request*/, ZIB::HoxResponse& response) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _orders.clear();
  }
  response.sendOk();
}

}  // namespace sim

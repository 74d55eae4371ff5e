// The generic bookkeeping of one proxy method: its logger, its session-id
// counter and its pending requests. Bindings derive the SOME/IP method
// manager from it.
#pragma once

#include <atomic>
#include <string>

#include "ara/com/internal/methods/pending_request_map.h"
#include "ara_common/logging/ara_com_logger.h"

namespace ara {
namespace com {
namespace internal {
namespace methods {

template <typename SessionId, typename T>
class ProxyMethodManager {
 public:
  // `name` is the method's name; it names the logger of context "vcso".
  explicit ProxyMethodManager(const std::string& name)
      : logger_("vcso", "Logger for SOME/IP libraries", name) {}
  // Breaks every promise still pending (their futures see broken_promise).
  virtual ~ProxyMethodManager() = default;
  ProxyMethodManager(const ProxyMethodManager&) = delete;
  ProxyMethodManager& operator=(const ProxyMethodManager&) = delete;

  PendingRequestMap<SessionId, T>& GetPendingRequestMap() { return pending_requests_; }
  const ara_common::logging::AraComLogger& GetLogger() const { return logger_; }

 protected:
  // One atomic step: the counter's value, the counter advanced; 0 is skipped
  // when it wraps, so ids run 1 .. max and on to 1.
  SessionId DrawSessionId() {
    SessionId id = session_id_.load();
    SessionId next;
    do {
      next = static_cast<SessionId>(id + 1);
      if (next == 0) next = 1;
    } while (!session_id_.compare_exchange_weak(id, next));
    return id;
  }

  ara_common::logging::AraComLogger logger_;
  std::atomic<SessionId> session_id_{1};
  PendingRequestMap<SessionId, T> pending_requests_;
};

// A request's own handler while it is being sent: its session id and the
// method's logger.
template <typename T, typename SessionId>
class ProxyRequestHandler {
 public:
  ProxyRequestHandler(SessionId session_id, const ara_common::logging::AraComLogger& logger)
      : session_id_(session_id), logger_(logger) {}
  virtual ~ProxyRequestHandler() = default;

 protected:
  SessionId session_id_;
  const ara_common::logging::AraComLogger& logger_;
};

}  // namespace methods
}  // namespace internal
}  // namespace com
}  // namespace ara

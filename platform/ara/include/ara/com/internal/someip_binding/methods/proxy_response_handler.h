// What becomes of a getter's response once the binding has routed it: it is
// classified by message type and return code, a positive one is decoded on
// the receiving thread, and one task on the "ProxyMethod" pool takes the
// pending request out and settles its promise.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "ara/com/exceptions.h"
#include "ara/com/internal/methods/pending_request_map.h"
#include "ara/com/internal/task.h"
#include "ara/com/internal/thread_pool.h"
#include "ara/com/internal/unexpected_protocol_state_exception.h"
#include "ara/com/types.h"
#include "ara_common/logging/ara_com_logger.h"
#include "someip_posix_common/someip/serialization/deserializer.h"
#include "someip_posix_common/someip/someip_message_header.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {
namespace methods {

// The pool assignment the getters' response tasks run on.
inline const std::string kProxyMethodAssignment{"ProxyMethod"};

// Turns each routed response into one pool task, so that promises are settled on a worker and not
// on the receiving thread. HandleResponse decodes the payload there and then, picks one of the
// three task types and queues it; the task's Run calls the matching static Sync method, which
// looks the request up by session id. The handler keeps no state of its own: its address serves
// only as the owner key of its tasks. Tasks hold references to the caller's pending map and
// logger, so both must stay alive until ThreadPool::RemoveTasks has been called with this
// handler's address, or the tasks have all run.
template <typename OkDeserializer, typename ErrorDeserializer, typename Output, typename RuntimeType>
class ProxyResponseHandler {
 public:
  using Header = someip_posix_common::someip::SomeIpMessageHeader;
  using Payload = someip_posix_common::someip::serialization::Deserializer;
  using PendingRequests = ara::com::internal::methods::PendingRequestMap<std::uint16_t, Output>;
  using Logger = ara_common::logging::AraComLogger;

  // Carries an already decoded result, so the worker never touches the payload, which belongs to
  // the receiving thread.
  class PositiveResponseTask : public Task {
   public:
    PositiveResponseTask(const void* owner, std::uint16_t session_id, bool success, const Output& value,
                         PendingRequests& pending, const Logger& logger)
        : Task(owner), session_id_(session_id), success_(success), value_(value), pending_(pending), logger_(logger) {}
    void Run() override {
      Output value = value_;
      HandlePositiveResponseSync(session_id_, success_, value, pending_, logger_);
    }

   private:
    std::uint16_t session_id_;
    // A failed decode is queued too: the request still has to be taken out of the map and its
    // promise failed.
    bool success_;
    Output value_;
    // Not owned: the map is shared with the other queued tasks and with the sending side, and has
    // to outlive this task.
    PendingRequests& pending_;
    const Logger& logger_;
  };

  // Holds the exception the ErrorDeserializer produced from the payload; it reaches the promise
  // unchanged if that decode succeeded.
  class ApplicationErrorTask : public Task {
   public:
    ApplicationErrorTask(const void* owner, std::uint16_t session_id, bool success, std::exception_ptr error,
                         PendingRequests& pending, const Logger& logger)
        : Task(owner), session_id_(session_id), success_(success), error_(std::move(error)), pending_(pending),
          logger_(logger) {}
    void Run() override { HandleApplicationErrorSync(session_id_, success_, error_, pending_, logger_); }

   private:
    std::uint16_t session_id_;
    bool success_;
    std::exception_ptr error_;
    PendingRequests& pending_;
    const Logger& logger_;
  };

  class NegativeResponseTask : public Task {
   public:
    NegativeResponseTask(const void* owner, std::uint16_t session_id, const Header& header, std::uint8_t return_code,
                         PendingRequests& pending, const Logger& logger)
        : Task(owner), session_id_(session_id), header_(header), return_code_(return_code), pending_(pending),
          logger_(logger) {}
    void Run() override { HandleNegativeResponseSync(session_id_, header_, return_code_, pending_, logger_); }

   private:
    std::uint16_t session_id_;
    // A copy, because the task can run after HandleResponse has returned and the caller's header
    // is gone.
    Header header_;
    std::uint8_t return_code_;
    PendingRequests& pending_;
    const Logger& logger_;
  };

  // On the receiving thread: classifies, decodes a positive response, and
  // queues one task owned by this handler. Throws only std::bad_alloc.
  void HandleResponse(const Header& header, Payload&& payload, PendingRequests& pending, const Logger& logger) const {
    logger.LogDebug("HandleResponse", 118, [](ara::log::LogStream&) {});
    const std::uint8_t message_type = header.message_type_;
    const std::uint8_t return_code = header.return_code_;
    const std::uint16_t session_id = header.session_id_;
    // Fetched anew for each response, so no pool reference is kept here after the runtime has
    // stopped its pools.
    ThreadPool& pool = GetMethodThreadPool();
    std::unique_ptr<Task> task;
    // Both conditions must hold: a kResponse with a nonzero return code is handled as a negative
    // response and its payload is not decoded.
    if (message_type == someip_posix_common::someip::kResponse && return_code == 0x00) {
      std::pair<Output, bool> decoded = OkDeserializer().Deserialize(payload);
      task = std::make_unique<PositiveResponseTask>(this, session_id, decoded.second, decoded.first, pending, logger);
    } else if (message_type == someip_posix_common::someip::kError &&
               static_cast<std::uint8_t>(return_code - 0x20) <= 0x3E) {
      // The cast to 8 bits makes one comparison check both ends of the range 0x20 to 0x5E. 0x20
      // gives 0 and 0x5E gives 0x3E, which pass; 0x5F gives 0x3F and 0x1F wraps to 0xFF, which do
      // not.
      std::pair<std::exception_ptr, bool> error = ErrorDeserializer().Deserialize(payload);
      task = std::make_unique<ApplicationErrorTask>(this, session_id, error.second, error.first, pending, logger);
    } else {
      // Takes every remaining combination, including a kError with a code outside 0x20 to 0x5E.
      // The payload is left unread, as the header alone decides the exception.
      task = std::make_unique<NegativeResponseTask>(this, session_id, header, return_code, pending, logger);
    }
    // AddTask owns the task from here and deletes it even when it returns false, hence release().
    // With more than one worker, responses may settle in another order than they arrived; the
    // session id, not the order, pairs them with requests.
    pool.AddTask(task.release());
  }

  static void HandlePositiveResponseSync(std::uint16_t session_id, bool success, const Output& value,
                                         PendingRequests& pending, const Logger& logger) {
    // Extract removes the entry as it finds it, so a second response with the same session id
    // finds nothing and the promise is not set twice.
    auto extracted = pending.Extract(session_id);
    if (!extracted.first) {
      LogNoRequest("HandlePositiveResponseSync", 151, session_id, logger);
      return;
    }
    if (success) {
      extracted.second.set_value(value);
    } else {
      FailDeserialization("HandlePositiveResponseSync", extracted.second, logger);
    }
  }

  // `success` tells whether the error payload could be decoded, not whether the call succeeded:
  // both branches end in an exception for the caller.
  static void HandleApplicationErrorSync(std::uint16_t session_id, bool success, const std::exception_ptr& error,
                                         PendingRequests& pending, const Logger& logger) {
    auto extracted = pending.Extract(session_id);
    if (!extracted.first) {
      LogNoRequest("HandleApplicationErrorSync", 171, session_id, logger);
      return;
    }
    if (success) {
      extracted.second.set_exception(error);
    } else {
      FailDeserialization("HandleApplicationErrorSync", extracted.second, logger);
    }
  }

  static void HandleNegativeResponseSync(std::uint16_t session_id, const Header& header, std::uint8_t return_code,
                                         PendingRequests& pending, const Logger& logger) {
    auto extracted = pending.Extract(session_id);
    if (!extracted.first) {
      LogNoRequest("HandleNegativeResponseSync", 190, session_id, logger);
      return;
    }
    // Set on every path through the switch, so the promise taken out above is always settled.
    std::exception_ptr error;
    switch (return_code) {
      case 0x01:
        error = std::make_exception_ptr(
            UnspecifiedProtocolErrorException("Service replied with return code 'E_NOT_OK'"));
        break;
      case 0x02:
        // 0x02 and 0x04 give the same exception type; only the text tells an unknown service from
        // one that is not ready.
        error = std::make_exception_ptr(ServiceNotAvailableException("Requested service is not known."));
        break;
      case 0x04:
        error = std::make_exception_ptr(ServiceNotAvailableException("Requested service is not ready."));
        break;
      case 0x05:
        error = std::make_exception_ptr(
            IamAccessDeniedException("Service replied with return code 'E_NOT_REACHABLE'"));
        break;
      case 0x09:
        logger.LogError("HandleNegativeResponseSync", 211, [&header](ara::log::LogStream& s) {
          using ara_common::logging::Hex;
          s << "Skeleton failed to deserialize our request - ServiceId: (0x" << Hex(header.service_id_) << "): "
            << "method ID: (0x" << Hex(header.method_id_) << ", session ID: (0x" << Hex(header.session_id_)
            << ", original message body length: (0x" << Hex(header.length_);
        });
        error = std::make_exception_ptr(
            MalformedMessageException("Service replied with return code 'E_MALFORMED_MESSAGE'"));
        break;
      default:
        // Also reached by codes that are valid elsewhere: 0x00 on a message that is not a
        // kResponse, or 0x20 on one that is not a kError.
        error = std::make_exception_ptr(UnexpectedProtocolStateException());
        break;
    }
    extracted.second.set_exception(error);
  }

  // The pool of the "ProxyMethod" assignment.
  static ThreadPool& GetMethodThreadPool() {
    // If the runtime does not know this assignment, it hands out its fallback pool, so the tasks
    // may share workers with other work.
    return RuntimeType::getInstance().RequestThreadPoolAssignment(kProxyMethodAssignment,
                                                                  InstanceIdentifier::ParseString(""));
  }

 private:
  // Logged at debug level and otherwise ignored, since there is no promise left to settle, for
  // example after OnSerializationError has already extracted the entry.
  static void LogNoRequest(const char* operation, int statement, std::uint16_t session_id, const Logger& logger) {
    logger.LogDebug(operation, statement, [session_id](ara::log::LogStream& s) {
      s << "No request found for the received response with session ID: (0x"
        << ara_common::logging::Hex(session_id) << "): Routing failed!";
    });
  }
  // A template so that the promise type is deduced from what Extract returns.
  template <typename Promise>
  static void FailDeserialization(const char* operation, Promise& promise, const Logger& logger) {
    // The statement number is the same for both callers; `operation` tells them apart in the log.
    logger.LogError(operation, 160, [](ara::log::LogStream& s) { s << "Deserialization error occurred"; });
    promise.set_exception(std::make_exception_ptr(std::runtime_error("Deserialization error occurred")));
  }
};

}  // namespace methods
}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara

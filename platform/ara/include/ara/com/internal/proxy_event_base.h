// The part of a proxy's event or field member that receives: the receive
// handler slots and the subscription state.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "ara/com/internal/task.h"
#include "ara/com/types.h"
#include "ara_common/logging/ara_com_logger.h"

namespace ara {
namespace com {
namespace internal {

class ProxyBase;

class ProxyEventBase {
 public:
  explicit ProxyEventBase(const ProxyBase* proxy)
      : proxy_(proxy), logger_("vcom", "Logger for ara::com", "ProxyEventBase") {}
  virtual ~ProxyEventBase() = default;
  ProxyEventBase(const ProxyEventBase&) = delete;
  ProxyEventBase& operator=(const ProxyEventBase&) = delete;

  // The handler becomes active when the next notification task runs. An
  // empty handler is refused with an error line; the slots stay as they are.
  void SetReceiveHandler(EventReceiveHandler handler) {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    if (!handler) {
      logger_.LogError("SetReceiveHandler", 119, [](ara::log::LogStream& s) { s << "Invalid EventReceiveHandler."; });
      return;
    }
    pending_handler_ = std::move(handler);
    handler_change_pending_ = true;
    logger_.LogInfo("SetReceiveHandler", 117, [](ara::log::LogStream& s) { s << "Receive Handler has been set."; });
  }
  void UnsetReceiveHandler() {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    pending_handler_ = nullptr;
    handler_change_pending_ = true;
  }

  SubscriptionState GetSubscriptionState() const { return state_.load(); }
  // From the notifier, on the receiving thread.
  void HandleSubscriptionStateUpdate(SubscriptionState state) {
    state_.store(state);
    std::lock_guard<std::mutex> lock(state_handler_mutex_);
    last_reported_state_ = state;
  }

  // Runs the member's receive handler on a pool thread, with the handler
  // mutex held; a pending handler becomes the active one first.
  class EventNotificationTask : public Task {
   public:
    explicit EventNotificationTask(ProxyEventBase& member) : Task(&member), member_(member) {}
    void Run() override {
      std::lock_guard<std::mutex> lock(member_.handler_mutex_);
      if (member_.handler_change_pending_) {
        member_.active_handler_ = std::move(member_.pending_handler_);
        member_.pending_handler_ = nullptr;
        member_.handler_change_pending_ = false;
      }
      if (!member_.active_handler_) return;
      member_.handler_thread_.store(std::this_thread::get_id());
      struct HandlerThreadReset {
        ProxyEventBase& member;
        ~HandlerThreadReset() { member.handler_thread_.store(std::thread::id()); }
      } reset{member_};
      member_.active_handler_();
    }

   private:
    ProxyEventBase& member_;
  };

 protected:
  // Waits for a receive handler of this member that runs on another thread
  // and keeps the next one from starting while the returned lock is held;
  // from within the handler itself it returns an empty lock. Unsubscribe
  // holds it so that no sample a running handler reads is freed under it.
  std::unique_lock<std::mutex> HoldOffReceiveHandler() {
    if (handler_thread_.load() == std::this_thread::get_id()) return std::unique_lock<std::mutex>();
    return std::unique_lock<std::mutex>(handler_mutex_);
  }

  void DropHandlers() {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    active_handler_ = nullptr;
    pending_handler_ = nullptr;
    handler_change_pending_ = false;
  }

  const ProxyBase* proxy_;
  ara_common::logging::AraComLogger logger_;

 private:
  // Guards the three receive-handler slots; held while the active handler runs.
  std::mutex handler_mutex_;
  EventReceiveHandler active_handler_;
  EventReceiveHandler pending_handler_;
  bool handler_change_pending_ = false;
  // The thread running the active handler (none: default id).
  std::atomic<std::thread::id> handler_thread_{};
  std::atomic<SubscriptionState> state_{SubscriptionState::kNotSubscribed};
  std::mutex state_handler_mutex_;  // guards the state-change slots (unused here)
  SubscriptionState last_reported_state_ = SubscriptionState::kNotSubscribed;
  SubscriptionStateChangeHandler active_state_handler_;
  SubscriptionStateChangeHandler pending_state_handler_;
};

}  // namespace internal
}  // namespace com
}  // namespace ara

// A binding's routing of events to its notifiers: the event map and the
// mutex that guards it alone. Neither the client manager nor a notifier is
// called with the mutex held, so a notifier may call back into the binding.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "ara/com/internal/someip_binding/someip_binding_interfaces.h"
#include "ara_common/logging/ara_com_logger.h"

namespace drn {
namespace services {

class EventRouting {
 public:
  using EventInterface = ara::com::internal::someip_binding::ServiceProxySomeIpEventInterface;
  using ClientManager = ara::com::internal::someip_binding::AraComSomeIpBindingClientManagerInterface;

  void SubscribeEvent(std::uint16_t service_id, std::uint16_t instance_id, ClientManager& client_manager,
                      const ara_common::logging::AraComLogger& logger, std::uint16_t event_id, EventInterface* notifier) {
    bool inserted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inserted = events_.emplace(event_id, notifier).second;
    }
    if (!inserted) {
      logger.LogWarn("SubscribeEvent", 31, [event_id](ara::log::LogStream& s) {
        s << "Event with ID " << event_id << " already subscribed! Subscription is dropped.";
      });
      return;
    }
    client_manager.SubscribeEvent(service_id, instance_id, event_id);
  }

  void UnsubscribeEvent(std::uint16_t service_id, std::uint16_t instance_id, ClientManager& client_manager,
                        const ara_common::logging::AraComLogger& logger, std::uint16_t event_id) {
    EventInterface* notifier = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = events_.find(event_id);
      if (found != events_.end()) {
        notifier = found->second;
        events_.erase(found);
      }
    }
    if (notifier == nullptr) {
      logger.LogWarn("UnsubscribeEvent", 51, [event_id](ara::log::LogStream& s) {
        s << "No subscription active for event with SOME/IP event ID " << event_id
          << " active. Unsubscription is dropped.";
      });
      return;
    }
    client_manager.UnsubscribeEvent(service_id, instance_id, event_id);
    notifier->HandleEventSubscriptionStateUpdate(ara::com::SubscriptionState::kNotSubscribed);
  }

  // The notifier subscribed for `event_id`, or null (dropped silently).
  EventInterface* Find(std::uint16_t event_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = events_.find(event_id);
    return found == events_.end() ? nullptr : found->second;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::map<std::uint16_t, EventInterface*> events_;
};

}  // namespace services
}  // namespace drn

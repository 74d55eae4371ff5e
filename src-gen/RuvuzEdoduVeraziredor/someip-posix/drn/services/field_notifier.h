// The field notifier pattern shared by the fifteen generated notifier
// classes: it subscribes through its binding, decodes each notification into
// a sample, caches it and queues the subscribed member's notification task
// on the runtime's pool of the empty assignment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ara/com/internal/proxy_impl_event.h"
#include "ara/com/internal/someip_binding/someip_binding_interfaces.h"
#include "ara/com/runtime.h"
#include "ara_common/logging/ara_com_logger.h"
#include "drn/services/notification_decoding.h"

namespace drn {
namespace services {

// Traits: kEventId, kServiceName ("GNSS"), kFieldName ("positions"),
// kFieldNameUpper ("Positions"), kClassName.
template <typename Binding, typename Record, typename Traits>
class FieldNotifier : public ara::com::internal::ProxyImplEvent<std::vector<Record>>,
                      public ara::com::internal::someip_binding::ServiceProxySomeIpEventInterface {
 public:
  using Sample = std::vector<Record>;

  // Not subscribed, empty cache; calls nothing on the binding.
  explicit FieldNotifier(Binding& binding)
      : binding_(binding), logger_("vcso", "Logger for SOME/IP libraries", Traits::kClassName) {}
  // Frees the cached samples; no lock, no unsubscription.
  ~FieldNotifier() override = default;

  // Decodes into a fresh sample without holding the cache lock. A payload that fails part-way is
  // discarded whole, so its already decoded records never reach the cache.
  void HandleEventNotification(ara::com::internal::someip_binding::Deserializer&& payload) override {
    auto sample = std::make_shared<Sample>();
    if (!DecodeNotificationPayload(payload, *sample, logger_, "HandleEventNotification")) {
      logger_.LogError("HandleEventNotification", 48, [](ara::log::LogStream& s) {
        s << "Deserialization error occurred for event '" << Traits::kFieldName << "'.";
      });
      return;
    }
    logger_.LogDebug("HandleEventNotification", 53, [](ara::log::LogStream& s) {
      s << "Received and deserialized sample for event '" << Traits::kFieldName << "'.";
    });
    // The member to notify is taken from the answer to the push, not from a separate read of
    // member_. With a null answer no task is queued.
    ara::com::internal::ProxyEventBase* member = this->PushSample(std::move(sample));
    if (member == nullptr) return;
    // The member is notified from a pool task, so the thread delivering the payload does not run
    // the notification itself.
    ara::com::Runtime::getInstance()
        .RequestThreadPoolAssignment("", ara::com::InstanceIdentifier::ParseString(""))
        .AddTask(new ara::com::internal::ProxyEventBase::EventNotificationTask(*member));
  }

  // A notification too large for the receive buffer: logged and dropped.
  void HandleBufferOverflow(const ara::com::internal::someip_binding::SomeIpMessageHeader& header) override {
    // Only header fields are logged, since there is no payload to decode; the cache and the
    // subscription stay as they were.
    logger_.LogError("HandleBufferOverflow", 65, [&header](ara::log::LogStream& s) {
      s << "Notification of event '" << Traits::kFieldName << "' (service 0x"
        << ara_common::logging::Hex(header.service_id_) << ", event 0x" << ara_common::logging::Hex(header.method_id_)
        << ", session 0x" << ara_common::logging::Hex(header.session_id_) << ", length " << header.length_
        << ") exceeds the receive buffer. Dropped.";
    });
  }

  // Passes the state to the member only while both the flag and the pointer are set. It takes no
  // lock, which lets it run inside Unsubscribe, where cache_mutex_ is already held.
  void HandleEventSubscriptionStateUpdate(ara::com::SubscriptionState state) override {
    ara::com::internal::ProxyEventBase* member = this->member_.load();
    if (subscribed_.load() && member != nullptr) {
      member->HandleSubscriptionStateUpdate(state);
      return;
    }
    // Without a subscription, kNotSubscribed merely confirms the current situation and is ignored;
    // any other state has no receiver and is logged as an error.
    if (state == ara::com::SubscriptionState::kNotSubscribed) return;
    logger_.LogError("HandleEventSubscriptionStateUpdate", 80, [](ara::log::LogStream& s) {
      s << "Routing of event subscription state update failed. No subscription found for event '"
        << Traits::kFieldNameUpper << "'";
    });
  }

  bool Subscribe(ara::com::internal::ProxyEventBase* member, ara::com::EventCacheUpdatePolicy policy,
                 std::size_t cache_size) override {
    // A second subscription is refused before anything is changed, so the first member keeps its
    // policy and cache size.
    if (subscribed_.load()) {
      logger_.LogWarn("Subscribe", 89, [](ara::log::LogStream& s) {
        s << Traits::kServiceName << ": " << Traits::kFieldNameUpper << " is already subscribed. Subscription ignored.";
      });
      return false;
    }
    {
      // Member, policy and cache size change under one lock, so code holding cache_mutex_ never
      // sees a mixture of old and new settings.
      std::lock_guard<std::mutex> lock(this->cache_mutex_);
      this->member_.store(member);
      this->policy_ = policy;
      this->cache_size_ = cache_size;
    }
    // Set before the binding is called, so a state update arriving during SubscribeEvent already
    // finds the member instead of being logged as unroutable.
    subscribed_.store(true);
    // The binding receives a plain pointer to this notifier, and the destructor does not withdraw
    // it. Unsubscribe therefore has to run before the notifier is destroyed.
    binding_.SubscribeEvent(Traits::kEventId, this);
    return true;
  }

  void Unsubscribe() override {
    // Repeated calls, or a call without a subscription, do nothing.
    if (!subscribed_.load()) return;
    std::lock_guard<std::mutex> lock(this->cache_mutex_);
    // The flag and the member are still set here, because a binding built on EventRouting reports
    // kNotSubscribed from within this call. Clearing them first would keep that last update from
    // the member. The member's handler then runs with cache_mutex_ held and must not lock it
    // again.
    binding_.UnsubscribeEvent(Traits::kEventId);
    // Drops the cached samples so that a later subscription does not start with those of the
    // previous one.
    this->cache_.clear();
    subscribed_.store(false);
    this->member_.store(nullptr);
  }

  bool IsSubscribed() const { return subscribed_.load(); }

 private:
  // Held by reference, so the binding must still exist whenever Subscribe or Unsubscribe calls it.
  Binding& binding_;
  ara_common::logging::AraComLogger logger_;
  // Atomic because the state handler and IsSubscribed read it without taking cache_mutex_.
  std::atomic<bool> subscribed_{false};
};

}  // namespace services
}  // namespace drn

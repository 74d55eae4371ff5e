// The proxy templates: the proxy base holding the backend, the per-service
// Proxy with its class-wide statics, and the event and field members.
#pragma once

#include <memory>
#include <new>
#include <string_view>
#include <typeinfo>

#include "ara/com/future.h"
#include "ara/com/internal/find_service_observers_manager.h"
#include "ara/com/internal/proxy_event_base.h"
#include "ara/com/internal/proxy_id_object.h"
#include "ara/com/internal/proxy_impl_event.h"
#include "ara/com/internal/proxy_impl_interface.h"
#include "ara/com/internal/service_proxy_factory_interface.h"
#include "ara/com/internal/task.h"
#include "ara/com/internal/thread_pool.h"
#include "ara/com/types.h"
#include "ara_common/logging/ara_com_logger.h"

namespace ara {
namespace com {
namespace internal {

class ProxyBase {
 public:
  explicit ProxyBase(std::shared_ptr<ProxyImplInterface> impl) : impl_(std::move(impl)) {}
  virtual ~ProxyBase() = default;
  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;

  const std::shared_ptr<ProxyImplInterface>& GetImplBase() const { return impl_; }

 protected:
  void ReleaseImpl() { impl_.reset(); }

 private:
  std::shared_ptr<ProxyImplInterface> impl_;
};

// Service: the service tag type (kServiceName, its length counting the NUL).
template <typename Service, typename ImplInterface, typename RuntimeType>
class Proxy : public ProxyBase {
 public:
  static const std::string_view kServiceIdentifier;
  // Its address identifies the proxy type to the binding pool; one object
  // per process (vague linkage, default visibility).
  static ProxyIdObject proxy_id_;
  static ara_common::logging::AraComLogger logger_;
  static FindServiceObserversManager findservice_observers_manager_;

  // Refreshes and reads the observers of asynchronous discovery.
  class ServiceInstanceUpdateTask : public Task {
   public:
    ServiceInstanceUpdateTask() : Task(nullptr) {}
    void Run() override {
      findservice_observers_manager_.UpdateObservers();
      findservice_observers_manager_.CountUpdate();
      for (FindServiceObserversManager::Observer observer : findservice_observers_manager_.GetObservers()) {
        std::lock_guard<std::mutex> lock(observer.state->mutex);
        if (!observer.state->active) continue;
        ServiceHandleContainer handles = FindService(observer.instance);
        observer.handler(ServiceHandleContainer(handles));
      }
    }
  };

  // Instances of this service that the runtime's bindings can reach.
  static ServiceHandleContainer FindService(const InstanceIdentifier& instance) {
    return RuntimeType::getInstance().GetBindingPool().FindService(kServiceIdentifier, &proxy_id_, instance);
  }

  std::shared_ptr<ImplInterface> GetImpl() const { return std::static_pointer_cast<ImplInterface>(GetImplBase()); }

 protected:
  explicit Proxy(const HandleType& handle) : ProxyBase(ConstructInterface(handle)) {}

  static std::shared_ptr<ImplInterface> ConstructInterface(const HandleType& handle) {
    logger_.LogVerbose("ConstructInterface", 88, [](ara::log::LogStream& s) { s << "Creating proxy backend."; });
    std::shared_ptr<ProxyImplInterface> backend;
    if (handle.GetFactory() != nullptr) backend = handle.GetFactory()->CreateProxyBackend(handle.GetInstanceId());
    if (!backend) {
      logger_.LogFatal("ConstructInterface", 93,
                       [](ara::log::LogStream& s) { s << "Allocation for the proxy backend failed."; });
      throw std::bad_alloc();
    }
    std::shared_ptr<ImplInterface> concrete = std::dynamic_pointer_cast<ImplInterface>(backend);
    if (!concrete) {
      logger_.LogFatal("ConstructInterface", 99, [](ara::log::LogStream& s) {
        s << "Casting to the concrete proxy implementation failed. This occurs when a handle object is passed to "
             "this constructor, which is returned by a FindService request from a different service proxy. Check "
             "if the correct handle object for this specific service is passed as the constructors parameter.";
      });
      throw std::bad_cast();
    }
    return concrete;
  }
};

template <typename Service, typename ImplInterface, typename RuntimeType>
const std::string_view Proxy<Service, ImplInterface, RuntimeType>::kServiceIdentifier{Service::kServiceName,
                                                                                      sizeof(Service::kServiceName)};
template <typename Service, typename ImplInterface, typename RuntimeType>
ProxyIdObject Proxy<Service, ImplInterface, RuntimeType>::proxy_id_;
template <typename Service, typename ImplInterface, typename RuntimeType>
ara_common::logging::AraComLogger Proxy<Service, ImplInterface, RuntimeType>::logger_{"vcom", "Logger for ara::com",
                                                                                     "Proxy"};
template <typename Service, typename ImplInterface, typename RuntimeType>
FindServiceObserversManager Proxy<Service, ImplInterface, RuntimeType>::findservice_observers_manager_;

// The receiving part of an event or field member: subscription through the
// notifier that `Accessor` returns, and the samples made visible by Update.
template <typename Service, typename ImplInterface, typename SampleType, typename ImplEvent,
          ImplEvent* (ImplInterface::*Accessor)(), typename RuntimeType>
class ProxyEvent : public ProxyEventBase {
 public:
  using SampleContainer = typename ImplEvent::SampleContainer;
  using FilterFunction = typename ImplEvent::FilterFunction;

  explicit ProxyEvent(const ProxyBase* proxy)
      : ProxyEventBase(proxy), event_logger_("vcom", "Logger for ara::com", "ProxyEvent") {}

  // Drops the visible samples and, while the runtime runs, this member's
  // queued notification tasks (waiting for one that runs), then the handlers.
  ~ProxyEvent() override {
    {
      std::lock_guard<std::mutex> lock(samples_mutex_);
      visible_.clear();
    }
    if (RuntimeType::getInstance().IsRunning()) {
      RuntimeType::getInstance()
          .RequestThreadPoolAssignment("", InstanceIdentifier::ParseString(""))
          .RemoveTasks(static_cast<ProxyEventBase*>(this));
    }
    DropHandlers();
  }

  void Subscribe(EventCacheUpdatePolicy policy, std::size_t cache_size) {
    Notifier()->Subscribe(this, policy, cache_size);
  }

  // Waits for a receive handler of this member running on another thread:
  // the samples it reads stay valid until it returns.
  void Unsubscribe() {
    std::unique_lock<std::mutex> handler_held_off = HoldOffReceiveHandler();
    std::lock_guard<std::mutex> lock(samples_mutex_);
    Notifier()->Unsubscribe();
    visible_.clear();
  }

  bool Update(const FilterFunction& filter = FilterFunction()) {
    std::lock_guard<std::mutex> lock(samples_mutex_);
    return Notifier()->Update(filter, visible_);
  }

  // Valid until the next Update or Unsubscribe of the caller's own; an
  // Unsubscribe on another thread waits for the running receive handler.
  const SampleContainer& GetCachedSamples() const { return visible_; }

 protected:
  ImplEvent* Notifier() const {
    std::shared_ptr<ImplInterface> impl = std::static_pointer_cast<ImplInterface>(proxy_->GetImplBase());
    return ((*impl).*Accessor)();
  }

 private:
  ara_common::logging::AraComLogger event_logger_;
  std::mutex samples_mutex_;  // guards visible_
  SampleContainer visible_;
};

namespace fields {

// What a field member uses of the implementation interface: the notifier
// accessor and the getter starter.
template <typename ImplInterface, typename ImplEvent, ImplEvent* (ImplInterface::*NotifierAccessor)(), typename Name,
          Future<typename ImplEvent::Sample> (ImplInterface::*GetterStarter)()>
struct ProxyFieldConfig {
  using Interface = ImplInterface;
  using Event = ImplEvent;
  using FieldName = Name;
  static constexpr ImplEvent* (ImplInterface::*kNotifier)() = NotifierAccessor;
  static constexpr Future<typename ImplEvent::Sample> (ImplInterface::*kGetter)() = GetterStarter;
};

template <typename Service, typename SampleType, typename Config, typename RuntimeType>
class ProxyField : public ProxyEvent<Service, typename Config::Interface, SampleType, typename Config::Event,
                                     Config::kNotifier, RuntimeType> {
 public:
  explicit ProxyField(const ProxyBase* proxy)
      : ProxyEvent<Service, typename Config::Interface, SampleType, typename Config::Event, Config::kNotifier,
                   RuntimeType>(proxy),
        field_proxy_(proxy) {}

  // Asks the service for the field's current value, on the caller's thread.
  // The future carries the value or the failure; only an exception of the
  // send itself (BackendNotAvailableException) is thrown here.
  Future<SampleType> Get() {
    std::shared_ptr<typename Config::Interface> impl =
        std::static_pointer_cast<typename Config::Interface>(field_proxy_->GetImplBase());
    return ((*impl).*Config::kGetter)();
  }

 private:
  const ProxyBase* field_proxy_;
};

}  // namespace fields
}  // namespace internal
}  // namespace com
}  // namespace ara

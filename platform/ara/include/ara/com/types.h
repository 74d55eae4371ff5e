// ara::com value types shared by proxies, bindings and the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ara {
namespace com {

namespace internal {
class ServiceProxyFactoryInterface;
}

// Names a service instance: a decimal SOME/IP instance id, or any instance.
class InstanceIdentifier {
 public:
  static const InstanceIdentifier Any;

  // "" and "*" name any instance; otherwise a decimal 16-bit number. Text
  // that is neither also names any instance (the runtime's assignments are
  // looked up by the text itself, see GetText).
  static InstanceIdentifier ParseString(const std::string& text);
  explicit InstanceIdentifier(std::uint16_t instance_id);

  bool IsAny() const { return any_; }
  std::uint16_t GetInstanceId() const { return instance_id_; }
  const std::string& GetText() const { return text_; }
  std::string ToString() const { return text_; }

  friend bool operator==(const InstanceIdentifier& a, const InstanceIdentifier& b) {
    return a.any_ == b.any_ && a.instance_id_ == b.instance_id_ && a.text_ == b.text_;
  }
  friend bool operator<(const InstanceIdentifier& a, const InstanceIdentifier& b) { return a.text_ < b.text_; }

 private:
  InstanceIdentifier(std::string text, bool any, std::uint16_t instance_id)
      : text_(std::move(text)), any_(any), instance_id_(instance_id) {}
  std::string text_;
  bool any_;
  std::uint16_t instance_id_;
};

// One found service instance and the factory that found it.
class HandleType {
 public:
  HandleType(InstanceIdentifier instance, internal::ServiceProxyFactoryInterface* factory)
      : instance_(std::move(instance)), factory_(factory) {}
  const InstanceIdentifier& GetInstanceId() const { return instance_; }
  internal::ServiceProxyFactoryInterface* GetFactory() const { return factory_; }

 private:
  InstanceIdentifier instance_;
  internal::ServiceProxyFactoryInterface* factory_;
};

using ServiceHandleContainer = std::vector<HandleType>;

enum class SubscriptionState : std::uint8_t { kSubscribed = 0, kNotSubscribed = 1, kSubscriptionPending = 2 };

enum class EventCacheUpdatePolicy : std::uint8_t { kLastN = 0, kNewestN = 1 };

enum class E2ECheckStatus : std::uint8_t { kOk = 0, kRepeated = 1, kWrongSequence = 2, kError = 3, kNotAvailable = 4, kNoNewData = 5 };

// A received sample shared between a notifier's cache and the proxy
// members' visible samples, with its end-to-end check status.
template <typename T>
class SamplePtr {
 public:
  SamplePtr() = default;
  SamplePtr(std::shared_ptr<T> sample, E2ECheckStatus status) : sample_(std::move(sample)), status_(status) {}
  T& operator*() const { return *sample_; }
  T* operator->() const { return sample_.get(); }
  T* get() const { return sample_.get(); }
  explicit operator bool() const { return static_cast<bool>(sample_); }
  E2ECheckStatus GetE2EResult() const { return status_; }

 private:
  std::shared_ptr<T> sample_;
  E2ECheckStatus status_ = E2ECheckStatus::kNotAvailable;
};

using EventReceiveHandler = std::function<void()>;
using SubscriptionStateChangeHandler = std::function<void(SubscriptionState)>;

}  // namespace com
}  // namespace ara

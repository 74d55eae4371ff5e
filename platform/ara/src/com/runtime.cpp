/*
 * Runs the process-wide ara::com runtime: it loads the configuration, owns the thread pools and
 * forwards searches and packet processing to the registered bindings. Initialize sets up logging,
 * pools and bindings in that order; Deinitialize takes the bindings down before the pools. The
 * runtime's mutex guards configuration, pools and the running flag, while the binding pool has a
 * mutex of its own and calls the bindings without holding it.
 */
#include "ara/com/runtime.h"

#include <stdexcept>

#include "ara/log/logging.h"

namespace ara {
namespace com {

const InstanceIdentifier InstanceIdentifier::Any("*", true, 0xFFFF);

// Turns decimal text from 0 to 65535 into a specific instance; empty text, "*" and whatever else
// does not fit become an identifier for any instance that keeps the text. "0042" gives instance 42
// with the text "42".
InstanceIdentifier InstanceIdentifier::ParseString(const std::string& text) {
  if (text.empty() || text == "*") return InstanceIdentifier(text, true, 0xFFFF);
  unsigned long value = 0;
  for (char c : text) {
    // Testing the value before each further digit keeps it from overflowing on long input:
    // "655360" stops at its sixth digit, with 65536 reached. "70000" ends before that test can see
    // it and is caught after the loop.
    if (c < '0' || c > '9' || value > 0xFFFF) return InstanceIdentifier(text, true, 0xFFFF);
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 0xFFFF) return InstanceIdentifier(text, true, 0xFFFF);
  return InstanceIdentifier(static_cast<std::uint16_t>(value));
}

InstanceIdentifier::InstanceIdentifier(std::uint16_t instance_id)
    : text_(std::to_string(instance_id)), any_(false), instance_id_(instance_id) {}

Runtime& Runtime::getInstance() {
  // Never destroyed: proxies and bindings in static storage may use it at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::Initialize(const std::string& application_file) {
  // Read before any state changes: a faulty file throws here and leaves the earlier configuration
  // and pools as they were.
  configuration::Configuration configuration =
      application_file.empty() ? configuration::Configuration() : configuration::Configuration::FromFile(application_file);
  ara::log::InitLogging("APP", "ara::com application", configuration.GetLogLevel());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    configuration_ = configuration;
    pools_.clear();
  }
  // Called between the two locked blocks because StartPools takes the same mutex, which is not
  // recursive.
  StartPools();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  InitializeResourceManager();
  InitializeBindings();
}

void Runtime::Deinitialize() {
  try {
    DeinitializeBindings();
  } catch (const std::runtime_error&) {
    // No binding was up: nothing to take down.
  }
  std::map<std::string, std::unique_ptr<internal::ThreadPool>> pools;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    pools.swap(pools_);
  }
  // Joined outside the lock: a running task may ask for its pool.
  pools.clear();
}

bool Runtime::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pools started on demand count as running: their tasks may still point
  // at proxy members, which must then remove them.
  return running_ || !pools_.empty();
}

void Runtime::StartPools() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : configuration_.GetThreadPools()) {
    if (pools_.count(entry.first) == 0) {
      pools_[entry.first] = std::make_unique<internal::ThreadPool>(entry.first, entry.second);
    }
  }
  // The unnamed pool must exist whenever there are pools at all: RequestThreadPoolAssignment falls
  // back to it with at(""), which would throw without it.
  if (pools_.count("") == 0) pools_[""] = std::make_unique<internal::ThreadPool>("", 1);
}

internal::ThreadPool& Runtime::RequestThreadPoolAssignment(const std::string& assignment, const InstanceIdentifier&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pools_.empty()) {
      auto found = pools_.find(assignment);
      if (found != pools_.end()) return *found->second;
      return *pools_.at("");
    }
  }
  // No pools yet, so they are started on demand, after the lock is released because StartPools
  // takes it. The repeated call then finds at least the unnamed pool.
  StartPools();
  return RequestThreadPoolAssignment(assignment, InstanceIdentifier::Any);
}

void Runtime::ProcessNextPacket() { binding_pool_.ProcessNextPacket(); }

namespace internal {

// Stores the bare address without taking ownership, so a binding has to remove itself before it is
// destroyed. Adding it twice has no effect, and one removal is enough.
void BindingPool::AddBinding(BindingInterface& binding) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BindingInterface* known : bindings_) {
    if (known == &binding) return;
  }
  bindings_.push_back(&binding);
}

void BindingPool::RemoveBinding(BindingInterface& binding) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
    if (*it == &binding) {
      bindings_.erase(it);
      return;
    }
  }
}

bool BindingPool::Contains(const BindingInterface& binding) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BindingInterface* known : bindings_) {
    if (known == &binding) return true;
  }
  return false;
}

std::size_t BindingPool::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bindings_.size();
}

std::vector<BindingInterface*> BindingPool::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bindings_;
}

ServiceHandleContainer BindingPool::FindService(std::string_view service_identifier, const ProxyIdObject* proxy_id,
                                                const InstanceIdentifier& instance) {
  ServiceHandleContainer handles;
  // Works on a copy of the list, so a binding may add or remove bindings during the call without a
  // deadlock. An exception from one binding ends the whole search.
  for (BindingInterface* binding : Snapshot()) {
    ServiceHandleContainer found = binding->FindService(service_identifier, proxy_id, instance);
    handles.insert(handles.end(), found.begin(), found.end());
  }
  return handles;
}

void BindingPool::ProcessNextPacket() {
  for (BindingInterface* binding : Snapshot()) binding->ProcessNextPacket();
}

}  // namespace internal
}  // namespace com
}  // namespace ara

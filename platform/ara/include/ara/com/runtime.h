// The ara::com runtime of a process: its configuration, thread pools and
// binding pool. The three hooks InitializeResourceManager, InitializeBindings
// and DeinitializeBindings are defined by the application's generated code.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ara/com/configuration/configuration.h"
#include "ara/com/internal/binding_pool.h"
#include "ara/com/internal/thread_pool.h"
#include "ara/com/types.h"

namespace ara {
namespace com {

class Runtime {
 public:
  static Runtime& getInstance();

  // Reads the application file (empty path: the built-in configuration),
  // sets the log level, starts the thread pools, then runs the hooks
  // InitializeResourceManager and InitializeBindings. Throws
  // std::runtime_error for an unreadable file; the runtime is then not running.
  void Initialize(const std::string& application_file = std::string());
  // Runs DeinitializeBindings and stops the thread pools (queued tasks dropped).
  void Deinitialize();
  // True between Initialize and Deinitialize, and while thread pools that
  // were asked for without Initialize are up.
  bool IsRunning() const;

  internal::BindingPool& GetBindingPool() { return binding_pool_; }
  const configuration::Configuration& GetConfiguration() const { return configuration_; }

  // The pool of `assignment`; an unknown assignment gets the pool of ""
  // assignment. Starts the built-in pools when the runtime is not running.
  internal::ThreadPool& RequestThreadPoolAssignment(const std::string& assignment, const InstanceIdentifier& instance);

  // Polling mode: processes one pending packet of every binding.
  void ProcessNextPacket();

  // Generated hooks (see the vehicle-data library).
  void InitializeResourceManager();
  void InitializeBindings();
  void DeinitializeBindings();

 private:
  Runtime() = default;
  void StartPools();

  mutable std::mutex mutex_;  // guards running_ and pools_
  bool running_ = false;
  configuration::Configuration configuration_;
  internal::BindingPool binding_pool_;
  std::map<std::string, std::unique_ptr<internal::ThreadPool>> pools_;
};

}  // namespace com
}  // namespace ara

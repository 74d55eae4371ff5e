// The runtime hooks of the vehicle-data library: their order, the rebuilt
// allocators, the factories a binding start leaves, and teardown. Each test
// runs in a process of its own (the hooks fill process-wide objects).
#include "drn/services/runtime_hooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ara/com/runtime.h"
#include "ara/log/logging.h"

namespace {

using ara_common::memory::flexible::FlexibleUniqueMemoryBufferAllocator;

// An application file whose daemon socket does not exist, so that the
// binding start gives up quickly.
std::string ApplicationFileWithoutDaemon() {
  // The process id keeps tests that run in parallel processes from overwriting each other's file.
  std::string path = "/tmp/telvo_hooks_" + std::to_string(::getpid()) + ".json";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before its path is returned.
  std::ofstream(path) << "{\"someipd\": {\"ipc_domain\": \"/tmp/telvo_hooks_no_daemon_" << ::getpid()
                      << "\", \"connection_timeout_ms\": 100}, \"log_level\": 5}";
  return path;
}

// Passes only for an exception derived from std::runtime_error with exactly this text. The
// standard std::bad_optional_access does not derive from it and would escape the handler.
void ExpectBadOptional(const std::function<void()>& call) {
  try {
    call();
    // Reached only when the call returned normally; FAIL leaves the function, which therefore has
    // to return void.
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("bad_optional_access", error.what());
  }
}

TEST(RuntimeHooksTest, BindingsBeforeResourceManagerThrow) {
  ara::com::Runtime& runtime = ara::com::Runtime::getInstance();
  ExpectBadOptional([&] { runtime.InitializeBindings(); });
  EXPECT_EQ(0u, runtime.GetBindingPool().Size());
}

TEST(RuntimeHooksTest, ResourceManagerRebuildsItsAllocatorsInTableOrder) {
  ara::com::Runtime& runtime = ara::com::Runtime::getInstance();
  // The first call puts the allocators in place, so that the second one, measured between the
  // counter readings, has to destroy 32 as well as construct 32.
  runtime.InitializeResourceManager();
  std::size_t constructed = FlexibleUniqueMemoryBufferAllocator::ConstructedCount();
  std::size_t destroyed = FlexibleUniqueMemoryBufferAllocator::DestroyedCount();
  runtime.InitializeResourceManager();
  EXPECT_EQ(32u, FlexibleUniqueMemoryBufferAllocator::ConstructedCount() - constructed);
  EXPECT_EQ(32u, FlexibleUniqueMemoryBufferAllocator::DestroyedCount() - destroyed);
  // Looked up after the second call, because that call destroys allocators and the serials
  // compared below must belong to the new ones.
  ara::com::internal::ResourceManager& resources = *ara::com::aracom_resource_manager_;
  auto& gnss = resources.GetResourceManager<drn::services::gnss::GNSS>().GetProxyResourceManager();
  auto& odometry = resources.GetResourceManager<drn::services::odometry::Odometry>().GetProxyResourceManager();
  auto& positioning = resources.GetResourceManager<drn::services::positioning::Positioning>().GetProxyResourceManager();
  auto& powertrain = resources.GetResourceManager<drn::services::powertrain::Powertrain>().GetProxyResourceManager();
  const std::vector<FlexibleUniqueMemoryBufferAllocator*> in_order = {
      &gnss.GetFieldPositionsGetTxBufferAllocator(),
      &gnss.GetFieldPositionsNotifierTxBufferAllocator(),
      &gnss.GetFieldPositionsQualityNotifierTxBufferAllocator(),
      &odometry.GetFieldSpeedsGetTxBufferAllocator(),
      &odometry.GetFieldAngularRatesNotifierTxBufferAllocator(),
      &positioning.GetFieldPositionsGetTxBufferAllocator(),
      &positioning.GetFieldPosMapInfoNotifierTxBufferAllocator(),
      &powertrain.GetFieldNotificationsGetTxBufferAllocator(),
      &powertrain.GetFieldStatusNotifierTxBufferAllocator(),
      &resources.GetSomeIpResourceManager().GetRxBufferAllocator(),
      &resources.GetSomeIpResourceManager().GetErrorMessageMemoryBufferAllocator(),
  };
  // Construction positions within the rebuild, matching two allocators per field: gnss takes 0 to
  // 5, odometry 6 to 19, positioning 20 to 23 and powertrain 24 to 29, then the SOME/IP manager's
  // two follow. With 100 constructed before, the first odometry allocator must have serial 106.
  const std::vector<std::size_t> offsets = {0, 1, 5, 6, 19, 20, 23, 24, 29, 30, 31};
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    EXPECT_EQ(constructed + offsets[i], in_order[i]->GetSerial()) << "allocator " << i;
  }
}

TEST(RuntimeHooksTest, BindingStartWithoutDaemonAndTeardown) {
  std::vector<std::string> errors;
  // The hook holds a reference to the local vector, so it must be removed before this test
  // returns.
  ara::log::SetCaptureHook([&errors](const std::string&, ara::log::LogLevel level, const std::string& text) {
    if (level == ara::log::LogLevel::kError) errors.push_back(text);
  });
  ara::com::Runtime& runtime = ara::com::Runtime::getInstance();
  runtime.Initialize(ApplicationFileWithoutDaemon());
  bool timed_out = false;
  for (const std::string& line : errors) timed_out |= line.find("Connect:97: Connection Timeout.") != std::string::npos;
  EXPECT_TRUE(timed_out);
  // The timeout does not undo the start: the binding stays in the pool, which the second start and
  // the teardown below depend on.
  EXPECT_EQ(1u, runtime.GetBindingPool().Size());

  // A second start of the same binding leaves one factory per service.
  ara::com::aracom_someip_binding_->Initialize();
  std::vector<std::uint16_t> services;
  ara::com::aracom_someip_binding_->GetClientManager().GetProxyFactories().FindIf(
      [&services](ara::com::internal::someip_binding::AraComSomeIpProxyFactoryInterface& factory) {
        services.push_back(factory.GetSomeIpServiceId());
        // Never reporting a match makes the search visit every factory, so the vector receives all
        // the service ids in list order.
        return false;
      });
  // Comparing whole vectors checks order and count together; a factory left over from the first
  // start would show up as an extra id.
  EXPECT_EQ((std::vector<std::uint16_t>{0x601C, 0x6017, 0x601B, 0x6050}), services);

  runtime.DeinitializeBindings();
  EXPECT_EQ(0u, runtime.GetBindingPool().Size());
  // The factory object is still there to be asked, but must no longer be linked into the destroyed
  // binding's list.
  EXPECT_FALSE(ara::com::internal::someip_binding::GNSS_someip_proxy_factory_->IsLinked());
  // A repeated teardown fails with the same exception as a start without a resource manager, so
  // callers must pair the calls.
  ExpectBadOptional([&] { runtime.DeinitializeBindings(); });
  runtime.Deinitialize();
  ara::log::SetCaptureHook(nullptr);
  // The detached factories are destroyed at exit (the sanitizer build
  // checks that nothing of the destroyed binding is touched then).
}

}  // namespace

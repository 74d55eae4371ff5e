// The name-based subscribe client, which asks the service registry (port 80)
// for the port of a service. Runs in its own network namespace.
#include <hoxc/HoxClientException.h>
#include <hoxc/WsSubscribeClientFactory.h>

#include "DefaultConfig.h"
#include "SimConfig.h"

#include <gtest/gtest.h>

namespace {

TEST(WsSubscribeClientFactoryRegistryTest, FindsTheServicePortByName) {
  sim::SimConfig services(sim::defaultConfig(), "/tmp/hoxc_registry_requests.jsonl");
  services.start();
  ZIB::WsSubscribeClientFactory& factory = ZIB::WsSubscribeClientFactory::instance();
  Poco::SharedPtr<ZIB::WsSubscribeClient> input =
      factory.get("input", 0, ZIB::HoxClientConnectOption::DEFAULT_HOST, false, ZIB::HoxClientConnectOption::DEFAULT_USER);
  ASSERT_FALSE(input.isNull());
  EXPECT_EQ(input->getOption().getPort(), 49611);
  // With a port the registry is not asked.
  EXPECT_EQ(factory.get("anything", 49600, "localhost", false, "")->getOption().getPort(), 49600);
  EXPECT_THROW(factory.get("NoSuchService", 0, "localhost", false, ""), ZIB::HoxClientException);
  factory.clear();
  services.stop();
}

}  // namespace

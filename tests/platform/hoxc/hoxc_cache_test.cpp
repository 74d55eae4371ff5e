// The factories' per-port client caches.
#include <hoxc/HoxClientException.h>
#include <hoxc/HoxClientFactory.h>
#include <hoxc/WsSubscribeClientFactory.h>

#include "HoxTestSupport.h"

#include <gtest/gtest.h>

namespace {

using ZIB::HoxClientConnectOption;

// Checks that the client factories hand out one shared client per connect option until it is
// removed, and that clients refuse options they cannot serve. Both factories are process-wide
// singletons, so an entry outlives the test that made it; each factory test therefore removes the
// options it asked for. Identity is checked by comparing raw pointers while shared pointers keep
// the clients alive.
HoxClientConnectOption optionFor(Poco::UInt16 port) {
  return HoxClientConnectOption(port, HoxClientConnectOption::DEFAULT_HOST, false, false,
                                HoxClientConnectOption::DEFAULT_USER, true);
}

TEST(HoxClientFactoryTest, KeepsOneClientPerPort) {
  ZIB::HoxClientFactory& factory = ZIB::HoxClientFactory::instance();
  EXPECT_EQ(&factory, &ZIB::HoxClientFactory::instance());
  Poco::SharedPtr<ZIB::HoxClient> first = factory.get(optionFor(41001));
  Poco::SharedPtr<ZIB::HoxClient> again = factory.get(optionFor(41001));
  Poco::SharedPtr<ZIB::HoxClient> other = factory.get(optionFor(41002));
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), other.get());
  EXPECT_EQ(first->getOption().getPort(), 41001);
  // Another user is another client, even on the same port.
  Poco::SharedPtr<ZIB::HoxClient> user =
      factory.get(HoxClientConnectOption(41001, HoxClientConnectOption::DEFAULT_HOST, false, false, "hmi", true));
  EXPECT_NE(first.get(), user.get());
  // An entry is removed with an option equal to the one that created it; the "hmi" client has its
  // own entry and needs its own removal.
  factory.remove(optionFor(41001));
  factory.remove(optionFor(41002));
  factory.remove(HoxClientConnectOption(41001, HoxClientConnectOption::DEFAULT_HOST, false, false, "hmi", true));
}

TEST(HoxClientFactoryTest, RemovedClientKeepsWorkingForItsHolder) {
  hoxtest::DemoServer demo;
  ZIB::HoxClientFactory& factory = ZIB::HoxClientFactory::instance();
  const HoxClientConnectOption option(demo.port(), "127.0.0.1");
  Poco::SharedPtr<ZIB::HoxClient> held = factory.get(option);
  factory.remove(option);
  // `held` still owns the removed client, so the new one cannot reuse its address and the pointer
  // comparison is meaningful.
  Poco::SharedPtr<ZIB::HoxClient> fresh = factory.get(option);
  EXPECT_NE(held.get(), fresh.get());
  ZIB::HoxClientGetRequest request("/demo/items");
  ZIB::HoxServerResponse response(request);
  held->send(request, response);
  EXPECT_EQ(response.getStatus(), 200);
  // Drops the entry of `fresh`, which would otherwise outlast the demo server on this port.
  factory.remove(option);
}

TEST(WsSubscribeClientFactoryTest, KeepsOneSubscribeClientPerPort) {
  ZIB::WsSubscribeClientFactory& factory = ZIB::WsSubscribeClientFactory::instance();
  Poco::SharedPtr<ZIB::WsSubscribeClient> first = factory.get(optionFor(41003));
  Poco::SharedPtr<ZIB::WsSubscribeClient> again = factory.get(optionFor(41003));
  Poco::SharedPtr<ZIB::WsSubscribeClient> other = factory.get(optionFor(41004));
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), other.get());
  EXPECT_FALSE(first->isConnected());  // connects on first use only
  // Taken after three gets that made two entries. Only the difference is checked, as other tests
  // in the process may have left entries: 2 becomes 0, 5 becomes 3.
  const std::size_t before = factory.size();
  factory.remove(optionFor(41003));
  factory.remove(optionFor(41004));
  EXPECT_EQ(factory.size(), before - 2);
}

TEST(ConnectOptionTest, RefusesWhatTheLocalInterfaceDoesNotOffer) {
  struct Case {
    const char* what;
    HoxClientConnectOption option;
  };
  // Building these options must not throw, since that happens outside EXPECT_THROW; the refusal is
  // expected from the client constructors, before any send.
  const Case cases[] = {
      {"TLS", HoxClientConnectOption(41005, "localhost", true, false, "", true)},
      {"login", HoxClientConnectOption(41005, "localhost", false, true, "user", true)},
      {"port 0", HoxClientConnectOption(0, "localhost", false, false, "", true)},
      {"no host", HoxClientConnectOption(41005, "", false, false, "", true)},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(ZIB::HoxClient client(c.option), ZIB::HoxClientException) << c.what;
    EXPECT_THROW(ZIB::WsSubscribeClient client(c.option), ZIB::HoxClientException) << c.what;
  }
}

}  // namespace

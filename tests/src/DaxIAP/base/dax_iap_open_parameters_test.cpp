// Copying open parameters: every reference both records hold survives the
// copy, a record copied onto itself loses nothing, and the copy carries the
// callbacks, the pool, the probe count, the transport options and the six
// option bytes.
#include <gtest/gtest.h>

#include <atomic>

#include "DaxIAPOpenParameters.h"
#include "dax_iap_test_client.h"

namespace {

using dax_iap_test::RecordingClient;

// Strong references to the pool besides the caller's own.
int32_t PoolCount(IDaxPool* pool) {
  pool->AddRef();
  return pool->Release();
}

TEST(DaxIAPOpenParametersTest, CopyKeepsSharedReferencesAliveAndCarriesEveryField) {
  std::atomic<int> destroyed{0};
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  {
    DaxSharedRef<RecordingClient> client;
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client, &destroyed), DAX_OK);
    DaxIAPOpenParameters source;
    DaxIAPOpenParameters target;
    source.SetPool(pool);
    target.SetPool(pool);
    source.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(client);
    target.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(client);
    target.location_info = DaxSharedRef<IDaxIAPLocationInfo>(client);  // source has none
    source.route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>(client);
    source.max_probe_attempts = 7;
    ASSERT_EQ(source.transport_options.assign("enable_carplay=1"), DAX_OK);
    source.connector = 1;
    source.strict = 1;
    source.full_authentication = 1;
    source.carplay = 1;
    source.media_engine_off = 1;
    source.reopen = 1;
    client.reset();  // the records hold the only references now
    EXPECT_EQ(target.CopyFrom(source), DAX_OK);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(PoolCount(pool), 3);  // test, source, target
    EXPECT_EQ(target.power_updates.get(), source.power_updates.get());
    EXPECT_EQ(target.route_guidance.get(), source.route_guidance.get());
    EXPECT_EQ(target.location_info.get(), nullptr);
    EXPECT_EQ(target.max_probe_attempts, 7u);
    EXPECT_STREQ(target.transport_options.c_str(), "enable_carplay=1");
    EXPECT_TRUE(target.connector && target.strict && target.full_authentication && target.carplay &&
                target.media_engine_off && target.reopen);
    // Onto itself: nothing is lost, although the record holds the only
    // references to its pool's copy and its callbacks.
    source.Clear();
    EXPECT_EQ(target.CopyFrom(target), DAX_OK);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(PoolCount(pool), 2);
    ASSERT_NE(target.power_updates.get(), nullptr);
    EXPECT_STREQ(target.transport_options.c_str(), "enable_carplay=1");
    // An empty source empties the target: the callbacks' last references go.
    DaxIAPOpenParameters empty;
    EXPECT_EQ(target.CopyFrom(empty), DAX_OK);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(PoolCount(pool), 1);
    EXPECT_EQ(target.transport_options.length(), 0u);
    EXPECT_FALSE(target.connector || target.reopen);
  }
  pool->Release();
}

}  // namespace

// The audio-management client without an audio management: what it refuses
// to post and the identifiers it draws.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MLAudioHoxClient.h"
#include "MLAudioHoxSrcSubscriber.h"

namespace {

using ::testing::MatchesRegex;

TEST(AudioClientTest, PostIdentifiersAreRandomVersionFourUuids) {
  MLAudioHoxClient client("::1", 1);  // nothing listens: no request is made here
  const auto uuid = MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  // Many within the same second, from several threads.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> drawn(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&client, &drawn, t] {
      for (int i = 0; i < 250; ++i) drawn[t].push_back(client.genPostIdentifier());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& list : drawn) {
    for (const std::string& id : list) {
      EXPECT_THAT(id, uuid);
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(AudioClientTest, TypesWithoutConnectionPostNothing) {
  MLAudioHoxClient client("::1", 1);
  for (int type : {1, 4, 5, 7, -1}) EXPECT_FALSE(client.SendConnectionStatus(type, true)) << type;
  // A type with a connection is tried (and fails: nothing listens).
  EXPECT_FALSE(client.SendConnectionStatus(6, false));
}

TEST(AudioClientTest, StatusesStartStoppedAndUnknownTypesAreStopped) {
  MLAudioHoxSrcSubscriber subscriber("::1", 1);
  for (int type : {0, 2, 3, 6, 1, 4, 9}) EXPECT_EQ(subscriber.getAudioStatus(type), 2) << type;
  EXPECT_FALSE(subscriber.getIsAudioMixing());
  EXPECT_FALSE(subscriber.getIsAudioUserMuted());
  EXPECT_FALSE(subscriber.getIsGlobalEntertainmentIsMirrorLink());
}

TEST(AudioClientTest, FirstUseCreatesOneInstanceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<MLAudioHoxClient*> clients(8);
  std::vector<MLAudioHoxSrcSubscriber*> subscribers(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&clients, &subscribers, i] {
      clients[i] = MLAudioHoxClient::getInstance();
      subscribers[i] = MLAudioHoxSrcSubscriber::getInstance();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(clients[i], clients[0]);
    EXPECT_EQ(subscribers[i], subscribers[0]);
  }
}

}  // namespace

// The downloader with the engine's player stand-in against a cache server
// that never answers: each open waits until the downloader cancels it, so
// a download stays running for as long as a case needs.

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxCloudCacheDownloader.h"
#include "queue_log_capture.h"

namespace {

const int kDownloaderWaitSeconds = 20;

template <class Condition>
bool WaitForDownloader(Condition condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kDownloaderWaitSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class FinishedProviders : public IDaxCloudCacheDownloadListener {
 public:
  VelmoraError OnTrackDownloadFinished(const DaxString& provider_id) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.push_back(provider_id.c_str());
    return DAX_OK;
  }
  std::vector<std::string> Ids() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids;
  }

 private:
  std::mutex m_mutex;  // guards m_ids
  std::vector<std::string> m_ids;
};

struct Track : HeldTrack {
  Track(const char* c, const char* u) {
    cursor.assign(c);
    uid.assign(u);
  }
};

struct DownloaderText : DaxString {
  explicit DownloaderText(const std::string& text) { assign(text.c_str()); }
};

std::string TrackUrl(const char* uid) { return std::string("cloudtrack://play?cacheuid=") + uid + "&remoteurl=x"; }

// A cache server that takes connections (the kernel's backlog) and never
// reads or answers them.
struct SilentCacheServer {
  Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
  std::string Url() const {
    return "cloudcache://127.0.0.1:" + std::to_string(socket.address().port()) + "/DeviceDesc.xml";
  }
};

struct DownloaderFixture {
  SilentCacheServer server;
  FinishedProviders finished;
  DaxCloudCacheDownloader downloader;
  DownloaderFixture() {
    TrackQueueConfig config;
    config.serverUrl.assign(server.Url().c_str());
    config.defaultPrefetchLimit = 2;
    config.maxLookAhead = 10;
    EXPECT_EQ(downloader.Create(config, &finished, 0), DAX_OK);
  }
  ~DownloaderFixture() { downloader.Delete(); }
};

TEST(CloudcacheDownloaderTest, ATrackUrlThatIsNoCloudtrackUrlFailsItsOpenBeforeTheCacheIsAsked) {
  QueueLogCapture log;
  DownloaderFixture fixture;
  // The silent server would hold an UpsertTrack for the player's whole
  // time-out; the refusal comes at once.
  ASSERT_EQ(fixture.downloader.DownloadInit(Track("t1", "u1"),
                                            DownloaderText("http://127.0.0.1:9/t1.mp3?cacheuid=u1&remoteurl=x"),
                                            DownloaderText("radio")),
            DAX_OK);
  ASSERT_TRUE(WaitForDownloader([&] { return fixture.finished.Ids() == std::vector<std::string>{"radio"}; }))
      << log.All();
  EXPECT_EQ(log.Count("ClientDownload() -> opened with 11"), 1u) << log.All();
}

TEST(CloudcacheDownloaderTest, DownloadInitWithTheRunningUidChangesNothingAndAnotherCancelsIt) {
  QueueLogCapture log;
  DownloaderFixture fixture;
  ASSERT_EQ(fixture.downloader.DownloadInit(Track("t2", "u2"), DownloaderText(TrackUrl("u2")), DownloaderText("radio")),
            DAX_OK);
  ASSERT_TRUE(WaitForDownloader([&] { return log.Count("ClientPlay() -> Opening " + TrackUrl("u2")) == 1; }))
      << log.All();

  // The same uid again: the open goes on, nothing is cancelled.
  ASSERT_EQ(fixture.downloader.DownloadInit(Track("t2", "u2"), DownloaderText(TrackUrl("u2")), DownloaderText("radio")),
            DAX_OK);
  EXPECT_EQ(log.Count("ClientCancel() ->"), 0u);
  EXPECT_TRUE(fixture.finished.Ids().empty());

  // Another uid cancels the open (control 24), the cancelled track's
  // provider hears of its end, and the new track is downloaded next.
  ASSERT_EQ(fixture.downloader.DownloadInit(Track("t7", "u7"), DownloaderText(TrackUrl("u7")), DownloaderText("tv")),
            DAX_OK);
  EXPECT_EQ(log.Count("ClientCancel() ->"), 1u);
  EXPECT_EQ(log.Count("Devctl(24) accepted"), 1u) << log.All();
  ASSERT_TRUE(WaitForDownloader([&] { return log.Count("ClientPlay() -> Opening " + TrackUrl("u7")) == 1; }))
      << log.All();
  EXPECT_EQ(fixture.finished.Ids(), std::vector<std::string>{"radio"});
  EXPECT_EQ(log.After("Download(url: "), (std::vector<std::string>{TrackUrl("u2") + ")", TrackUrl("u7") + ")"}));
}

}  // namespace

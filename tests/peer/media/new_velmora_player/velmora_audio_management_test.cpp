// The player manager with the client of the audio-management service against
// the simulated audio management (headunit_sim on 49253, in this test's own
// network namespace): the grant opens and the source plays, a pause and a
// resumption of the audio management reach the page and the player, and a
// refused connection reaches every element.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "peer_fixture.h"

extern char** environ;

namespace peer {
namespace media {
namespace {

using peer_test::Element;
using Calls = std::vector<std::string>;

constexpr int kPort = 49253;
const char* const kSource = "/api/v1/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b500be";
const char* const kConnection =
    "/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b97100be";

int Post(const std::string& path, const std::string& body) {
  Poco::Net::HTTPClientSession session("127.0.0.1", kPort);
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path,
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  request.setContentType("application/json");
  request.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  session.receiveResponse(response);
  return response.getStatus();
}

// The data of an element of the audio management, as text.
std::string Get(const std::string& path) {
  Poco::Net::HTTPClientSession session("127.0.0.1", kPort);
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& body = session.receiveResponse(response);
  return std::string(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
}

class AudioManagementTest : public peer_test::PeerFixture {
 public:
  void SetUp() override {
    // headunit_sim, ready once it printed its first line.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* const argv[] = {const_cast<char*>(HEADUNIT_SIM_PATH), const_cast<char*>("--request-log"),
                          const_cast<char*>("/tmp/audio_management_test_requests.jsonl"),
                          ReactionsApart() ? const_cast<char*>("--reactions-apart") : nullptr, nullptr};
    ASSERT_EQ(posix_spawn(&sim_, HEADUNIT_SIM_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    sim_out_ = fdopen(out[0], "r");
    char line[256] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, sim_out_), nullptr);
    ASSERT_EQ(std::string(line).rfind("headunit_sim ready", 0), 0u) << line;
    // The manager of the fixture, with the real client this time.
    PeerFixture::SetUp();
    VelmoraPlayerManager::SetAudioClientFactory(nullptr);
    Restart();
    ASSERT_TRUE(manager_->GetAudioMGMT());
    manager_->SetAudioMgmtEnabled(true);
  }
  void TearDown() override {
    PeerFixture::TearDown();
    if (sim_ > 0) {
      kill(sim_, SIGTERM);
      waitpid(sim_, nullptr, 0);
    }
    if (sim_out_ != nullptr) std::fclose(sim_out_);
  }

  // The host grants at once; the element is prepared and the source faded
  // in by the audio management.
  void PrepareFadedIn(Element& element) {
    VelmoraPlayerManager* manager = manager_.get();
    host_.on_requested = [manager](unsigned long group) { manager->ResponseActivateAudio(group); };
    ASSERT_TRUE(element.player->prepareAsync());
    ASSERT_TRUE(element.listener.WaitFor("onPrepared"));
    ASSERT_TRUE(peer_test::WaitUntil([&] {
      return manager_->GetAudioMGMT()->GetAudioStatus() == AudioFocusClient::kFadedIn;
    }));
  }

  // headunit_sim publishes each reaction as a change of its own.
  virtual bool ReactionsApart() const { return false; }

  pid_t sim_ = 0;
  FILE* sim_out_ = nullptr;
};

// The audio management as a real one publishes: a post it took first, what
// it did about it in a change of its own.
class AudioManagementApartTest : public AudioManagementTest {
 public:
  bool ReactionsApart() const override { return true; }
};

TEST_F(AudioManagementTest, GrantPauseAndResume) {
  Element& element = Create(1, sdk_test::Media().wav);
  VelmoraPlayerManager* manager = manager_.get();
  host_.on_requested = [manager](unsigned long group) { manager->ResponseActivateAudio(group); };
  ASSERT_TRUE(element.player->prepareAsync());
  ASSERT_TRUE(element.listener.WaitFor("onPrepared"));
  ASSERT_TRUE(peer_test::WaitUntil([&] { return PlayerOf(element)->IsMediaPrepared(); }));
  // The engine starts the element once prepared; the source faded in.
  ASSERT_TRUE(peer_test::WaitUntil([&] {
    return manager_->GetAudioMGMT()->GetAudioStatus() == AudioFocusClient::kFadedIn;
  }));
  element.player->start();
  EXPECT_TRUE(element.player->isPlaying());
  host_.Take();

  // The audio management pauses the browser's connection: the page is asked
  // to pause and the player pauses.
  ASSERT_EQ(Post(kConnection, "{\"status\": \"paused\"}"), 200);
  ASSERT_TRUE(peer_test::WaitUntil([&] { return !host_.Calls().empty(); }));
  EXPECT_EQ(host_.Take(), Calls{"js 1 5"});
  ASSERT_TRUE(element.listener.WaitFor("onSeekComplete"));
  // ... and lets it go on: the page is asked to start, the player plays.
  ASSERT_EQ(Post(kSource, "{\"audioStatus\": \"readyToFade\", \"playStatus\": \"idle\"}"), 200);
  ASSERT_TRUE(peer_test::WaitUntil([&] { return !host_.Calls().empty(); }));
  EXPECT_EQ(host_.Take(), Calls{"js 1 4"});
  ASSERT_TRUE(element.listener.WaitFor("onPlaybackComplete"));
}

// The page pauses its element: the source shows it idle and stays so; the
// client does not ask for the connection again nor post "playing" while the
// element is paused. The page's start plays it again.
TEST_F(AudioManagementTest, APauseByThePageStaysOnTheSource) {
  Element& element = Create(1, sdk_test::Media().mp4);
  ASSERT_NO_FATAL_FAILURE(PrepareFadedIn(element));
  element.player->setRate(0.25);
  element.player->start();
  element.player->pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string source = Get(kSource);
  EXPECT_NE(source.find("\"playStatus\":\"idle\""), std::string::npos) << source;
  EXPECT_EQ(PlayerOf(element)->wrapper()->GetStatus(), VelmoraWrapper::kPaused);

  element.player->start();
  EXPECT_TRUE(peer_test::WaitUntil([&] { return Get(kSource).find("\"playStatus\":\"playing\"") != std::string::npos; }));
  // The "may play" that follows the post starts the element.
  EXPECT_TRUE(peer_test::WaitUntil(
      [&] { return PlayerOf(element)->wrapper()->GetStatus() == VelmoraWrapper::kPlaying; }));
}

// The connection post answered 503: every element is told, nothing opens.
TEST_F(AudioManagementTest, ARefusedConnection) {
  ASSERT_EQ(Post("/headunit_sim/failures",
                 std::string("{\"method\": \"POST\", \"uri\": \"") + kConnection +
                     "\", \"count\": 1, \"status\": 503, \"body\": \"\", \"close\": false}"),
            200);
  Element& first = Create(1, sdk_test::Media().wav);
  Element& other = Create(2, sdk_test::Media().wav);
  VelmoraPlayerManager* manager = manager_.get();
  host_.on_requested = [manager](unsigned long group) { manager->ResponseActivateAudio(group); };
  ASSERT_TRUE(first.player->prepareAsync());
  ASSERT_TRUE(first.listener.WaitFor("onPlaybackStateChanged"));
  ASSERT_TRUE(other.listener.WaitFor("onPlaybackStateChanged"));
  EXPECT_EQ(first.listener.Calls(), (Calls{"onError 1", "onPlaybackStateChanged"}));
  const Calls told = other.listener.Calls();
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(Calls(told.begin(), told.begin() + 2), (Calls{"onError 1", "onPlaybackStateChanged"}));
  EXPECT_EQ(PlayerOf(other)->GetOpenState(), VelmoraPlayer::OpenState::kClosed);
}

// The audio management pauses the browser: the peer's own post of the idle
// source comes back first with the source still faded in, then muted. That
// echo is no fade-in: the pause holds until the audio management fades the
// source in again.
TEST_F(AudioManagementApartTest, APauseHoldsUntilTheNextFadeIn) {
  Element& element = Create(1, sdk_test::Media().mp4);
  ASSERT_NO_FATAL_FAILURE(PrepareFadedIn(element));
  element.player->setRate(0.25);  // the 2.5 s clip lasts the test
  element.player->start();
  host_.Take();

  ASSERT_EQ(Post(kConnection, "{\"status\": \"paused\"}"), 200);
  ASSERT_TRUE(peer_test::WaitUntil([&] { return !host_.Calls().empty(); }));
  ASSERT_TRUE(peer_test::WaitUntil([&] {
    return manager_->GetAudioMGMT()->GetAudioStatus() == AudioFocusClient::kMuted;
  }));
  // The echo and the mute have come; nothing resumes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host_.Take(), Calls{"js 1 5"});
  EXPECT_EQ(PlayerOf(element)->wrapper()->GetStatus(), VelmoraWrapper::kPaused);
  const int paused_at = element.player->getCurrentPosition();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(element.player->getCurrentPosition(), paused_at);

  // The audio management fades the source in again: the pause ends.
  ASSERT_EQ(Post(kSource, "{\"audioStatus\": \"fadedIn\", \"playStatus\": \"playing\"}"), 200);
  ASSERT_TRUE(peer_test::WaitUntil([&] { return !host_.Calls().empty(); }));
  EXPECT_EQ(host_.Take(), Calls{"js 1 4"});
  EXPECT_TRUE(peer_test::WaitUntil([&] { return element.player->getCurrentPosition() > paused_at; }));
}

// An audio management that holds its answers (2 s each): every call of the
// peer gives up after the request bound (its setting shortened here from
// 2 s to 0.5 s) and answers definitely. The page's pause returns within the
// bound and a second, and the element answers its queries; a grant meets no
// answer and is a "not allowed to play".
TEST_F(AudioManagementTest, AStalledAudioManagementHoldsNobodyLong) {
  setenv("AUDIO_MGMT_REQUEST_TIMEOUT_MS", "500", 1);
  Restart();
  unsetenv("AUDIO_MGMT_REQUEST_TIMEOUT_MS");
  manager_->SetAudioMgmtEnabled(true);
  const auto bound = std::chrono::milliseconds(1500);
  Element& element = Create(1, sdk_test::Media().wav);
  ASSERT_NO_FATAL_FAILURE(PrepareFadedIn(element));
  element.player->start();
  ASSERT_TRUE(element.player->isPlaying());
  auto stall = [](const char* method, const char* uri) {
    ASSERT_EQ(Post("/headunit_sim/failures", std::string("{\"method\": \"") + method +
                                                 "\", \"uri\": \"" + uri +
                                                 "\", \"count\": 5, \"stallMs\": 2000}"),
              200);
  };
  stall("*", kSource);
  stall("*", kConnection);

  auto began = std::chrono::steady_clock::now();
  element.player->pause();
  EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
  EXPECT_EQ(PlayerOf(element)->wrapper()->GetStatus(), VelmoraWrapper::kPaused);
  EXPECT_GT(element.player->getDuration(), 0);

  // The page plays again: the source's status cannot be read, so it does not.
  began = std::chrono::steady_clock::now();
  element.player->start();
  EXPECT_LT(std::chrono::steady_clock::now() - began, bound);
  EXPECT_EQ(PlayerOf(element)->wrapper()->GetStatus(), VelmoraWrapper::kPaused);

  // A second element's grant: no answer to the reads is a refusal.
  Element& other = Create(2, sdk_test::Media().wav);
  element.listener.Take();
  began = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.player->prepareAsync());
  // Two reads, each up to the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * bound);
  const Calls told = other.listener.Calls();
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(Calls(told.begin(), told.begin() + 2), (Calls{"onError 1", "onPlaybackStateChanged"}));
  EXPECT_EQ(PlayerOf(other)->GetOpenState(), VelmoraPlayer::OpenState::kClosed);
}

}  // namespace
}  // namespace media
}  // namespace peer

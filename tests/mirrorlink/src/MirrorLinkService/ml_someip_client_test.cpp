// The vehicle-data client without a GNSS service: the daemon check against
// real processes, the start thread's twenty rounds when the daemon never
// appears (time-scaled), a runtime that cannot start, and what a start and a
// stop do with the requesters while the client is not ready.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <zunder/qd_log.h>

#include "MLSomeIPServiceCallback.h"
#include "MLSomeIPServiceClient.h"
#include "MLTimeServiceSubscribe.h"

namespace {

// The service's trace lines while it lives.
class Lines {
 public:
  Lines() {
    qd_log_set_threshold(QD_LOG_LEVEL_DETAIL);
    qd_log_set_sink(&Lines::Take, this);
  }
  ~Lines() { qd_log_set_sink(nullptr, nullptr); }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  static void Take(void* context, int, int, int, const char*, const char* text) {
    auto* self = static_cast<Lines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A process named `name` (as ps -e shows it) until destroyed.
class NamedProcess {
 public:
  explicit NamedProcess(const char* name) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name);
      for (;;) pause();
    }
  }
  ~NamedProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

class SomeIPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The 500 ms pauses of the start thread become 5 ms; read once per process.
    setenv("MIRRORLINK_TIME_SCALE", "100", 1);
  }
  MLTimeServiceSubscribe clock;  // the time subscriber, never subscribed here
  MLSomeIPServiceCallback cb{&clock};
};

TEST_F(SomeIPClientTest, DaemonCheckSeesOnlyARunningProcessOfThatName) {
  Lines lines;
  MLSomeIPServiceClient client(&cb, &clock);
  EXPECT_FALSE(client.isDeamonRunning("mlsomeipfake"));
  EXPECT_EQ(lines.Count("error fgets"), 1);
  {
    NamedProcess daemon("mlsomeipfake");
    // fork returns before the child renames itself: poll for the name.
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      seen = client.isDeamonRunning("mlsomeipfake");
      if (!seen) usleep(5000);
    }
    EXPECT_TRUE(seen);
  }
  EXPECT_FALSE(client.isDeamonRunning("mlsomeipfake"));
  EXPECT_GE(lines.Count("mlsomeipfake is running? 1"), 1);
}

TEST_F(SomeIPClientTest, TwentyRoundsWithoutTheDaemonThenNeverReady) {
  Lines lines;
  MLSomeIPServiceClient client(&cb, &clock, "mlnodaemonever");
  MLSomeIPServiceClient::initSomeIpClient(&client);
  EXPECT_EQ(lines.Count("initSomeIpClient - mlnodaemonever is not ready"), 20);
  EXPECT_EQ(lines.Count("initSomeIpClient - mIsReady : 0"), 1);
  EXPECT_FALSE(client.isReady());

  // Every start logs the line and answers false; the requesters are kept.
  struct Step {
    bool start;
    unsigned char requester;
    unsigned mask;
  } steps[] = {{true, 1, 1}, {true, 2, 3}, {true, 1, 3}, {false, 1, 2}, {false, 2, 0}, {false, 2, 0}};
  int notReady = 0;
  for (const Step& step : steps) {
    if (step.start) {
      EXPECT_FALSE(client.startFindService(step.requester));
      ++notReady;
    } else {
      client.stopFindService(step.requester);  // nothing subscribed: no line
    }
    EXPECT_EQ(client.requesterMask(), step.mask);
    EXPECT_FALSE(client.isStarted());
  }
  EXPECT_EQ(lines.Count("startFindService - mIsSomeIPReady is NOT ready"), notReady);
  EXPECT_EQ(lines.Count("stopFindService"), 0);
  EXPECT_FALSE(clock.isSubscribed());
  EXPECT_EQ(clock.pendingRounds(), 0);
}

TEST_F(SomeIPClientTest, ARuntimeThatCannotStartLeavesTheClientNotReady) {
  // The daemon's name is there, the application file is not: the runtime's
  // error is caught on the start thread and the client stays not ready.
  std::string root = "/tmp/mlink_client_test_" + std::to_string(getpid());
  setenv("HEADUNIT_FS_ROOT", root.c_str(), 1);
  Lines lines;
  NamedProcess daemon("mlsomeipfake2");
  MLSomeIPServiceClient client(&cb, &clock, "mlsomeipfake2");
  MLSomeIPServiceClient::initSomeIpClient(&client);
  unsetenv("HEADUNIT_FS_ROOT");
  EXPECT_EQ(lines.Count("initSomeIpClient - Exception = "), 1);
  EXPECT_EQ(lines.Count("initSomeIpClient - mIsReady : 0"), 1);
  EXPECT_FALSE(client.isReady());
  EXPECT_FALSE(client.startFindService(MLSomeIPServiceClient::kRequesterGps));
}

}  // namespace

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
#include <string>

#include "MLSomeIPServiceCallback.h"
#include "MLSomeIPServiceClient.h"
#include "MLTimeServiceSubscribe.h"
#include "ml_trace.h"

namespace {

// A process name of this test alone (ps -e shows 15 characters): tests run
// side by side, and grep matches any name that contains the one asked for.
std::string Unique(const char* prefix) { return prefix + std::to_string(getpid()) + "x"; }

using Lines = ml_test::Trace;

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
  const std::string name = Unique("mlfa");
  EXPECT_FALSE(client.isDeamonRunning(name.c_str()));
  EXPECT_EQ(lines.Count("error fgets"), 1);
  {
    NamedProcess daemon(name.c_str());
    // fork returns before the child renames itself: poll for the name.
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      seen = client.isDeamonRunning(name.c_str());
      if (!seen) usleep(5000);
    }
    EXPECT_TRUE(seen);
  }
  EXPECT_FALSE(client.isDeamonRunning(name.c_str()));
  EXPECT_GE(lines.Count(name + " is running? 1"), 1);
}

TEST_F(SomeIPClientTest, TwentyRoundsWithoutTheDaemonThenNeverReady) {
  Lines lines;
  const std::string name = Unique("mlno");
  MLSomeIPServiceClient client(&cb, &clock, name);
  MLSomeIPServiceClient::initSomeIpClient(&client);
  EXPECT_EQ(lines.Count("initSomeIpClient - " + name + " is not ready"), 20);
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
  const std::string name = Unique("mlrt");
  NamedProcess daemon(name.c_str());
  MLSomeIPServiceClient client(&cb, &clock, name);
  MLSomeIPServiceClient::initSomeIpClient(&client);
  unsetenv("HEADUNIT_FS_ROOT");
  EXPECT_EQ(lines.Count("initSomeIpClient - Exception = "), 1);
  EXPECT_EQ(lines.Count("initSomeIpClient - mIsReady : 0"), 1);
  EXPECT_FALSE(client.isReady());
  EXPECT_FALSE(client.startFindService(MLSomeIPServiceClient::kRequesterGps));
}

}  // namespace

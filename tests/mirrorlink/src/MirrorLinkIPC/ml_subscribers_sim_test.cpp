// The three subscribers against headunit_sim as a process, as the service
// meets its neighbours: the HMI integration's day/night on [::1]:49270, the
// "DisplaySpeed" and "Time" services looked up in the registry on port 80,
// the time's "UTC" element following the clock and the customer time read
// by GET on port 29711. Changes come from outside by REST, as with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include "MLDisplaySpeedSubscribe.h"
#include "MLHMIIntegrationSubscribe.h"
#include "MLTimeServiceSubscribe.h"
#include "ml_trace.h"

extern char** environ;

namespace {

using ml_test::Modes;
using ml_test::Trace;

const char kDayNight[] = "/hmiintegration/dayNight/6a1d3f20-0d4e-4b7c-8a5e-0000000000d1";
const char kOtherBlocking[] = "/DisplaySpeed/speedBlockings/5b10c0de-0000-4000-8000-000000000001";
const char kModerateBlocking[] = "/DisplaySpeed/speedBlockings/5b10c0de-0000-4000-8000-000000000002";
const char kUtc[] = "/Time/times/7e3a0000-0000-4000-8000-000000000001";
const char kCustomerTime[] = "/Time/times/7e3a0000-0000-4000-8000-000000000002";

// headunit_sim with its default configuration, ready once it has said so;
// ended with SIGTERM.
class Sim {
 public:
  explicit Sim(const std::vector<std::string>& options = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> arguments{HEADUNIT_SIM_PROGRAM, "--request-log", "/tmp/ml_subscribers_sim/requests.jsonl"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // It prints its ready line once every port serves.
    FILE* stream = fdopen(out[0], "r");
    char line[256] = "";
    if (stream == nullptr || fgets(line, sizeof line, stream) == nullptr) line[0] = '\0';
    ready_ = std::string(line).rfind("headunit_sim ready", 0) == 0;
    if (stream != nullptr) fclose(stream);
  }
  ~Sim() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One REST exchange with localhost; the status.
int Rest(const std::string& method, unsigned short port, const std::string& uri, const std::string& body,
         std::string* answer = nullptr) {
  Poco::Net::HTTPClientSession session("::1", port);
  session.setTimeout(Poco::Timespan(10, 0));
  Poco::Net::HTTPRequest request(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
  request.setContentType("application/json");
  request.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  std::string text;
  Poco::StreamCopier::copyToString(in, text);
  if (answer != nullptr) *answer = text;
  return response.getStatus();
}

// Polls `condition` for at most `seconds`; never a fixed sleep.
bool WaitFor(const std::function<bool()>& condition, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(SubscribersOnTheSimulatedServices, DayNightFollowsTheHmiIntegrationService) {
  Sim sim;
  ASSERT_TRUE(sim.ready());
  Trace trace;
  MLHMIIntegrationSubscribe subscriber("::1", 49270);
  subscriber.start();
  subscriber.join();
  ASSERT_TRUE(subscriber.isSubscribedNow());
  EXPECT_EQ(subscriber.attempts(), 1);
  // The resource's first publication: one element, "daymode".
  ASSERT_TRUE(WaitFor([&] { return Modes(trace, "actDayNightMode mode = ").size() == 1; }));
  // Night, a value in other letters (no change), then day again.
  // One change at a time: the service may replace a publication still
  // queued for a subscriber by a newer one.
  for (const char* name : {"nightmode", "Night", "daymode"}) {
    const std::string line = std::string("[ML#][HMIIntegrationSubscribe::onChanged] - ") + name;
    const size_t before = trace.Lines(line).size();
    ASSERT_EQ(Rest("POST", 49270, kDayNight, std::string("{\"name\":\"") + name + "\"}"), 200) << name;
    ASSERT_TRUE(WaitFor([&] { return trace.Lines(line).size() > before; })) << name;
  }
  // The subscriber traces the value before it hands the mode on.
  EXPECT_TRUE(WaitFor([&] { return Modes(trace, "actDayNightMode mode = ").size() >= 3; }));
  EXPECT_EQ(Modes(trace, "actDayNightMode mode = "), (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_EQ(trace.Lines("[ML#][HMIIntegrationSubscribe::onChanged] - Night").size(), 1u);
}

TEST(SubscribersOnTheSimulatedServices, DisplaySpeedFollowsTheModerateBlocking) {
  Sim sim;
  ASSERT_TRUE(sim.ready());
  Trace trace;
  MLDisplaySpeedSubscribe subscriber;
  subscriber.start();
  // The resource lists the other blocking first; the moderate one (not
  // activated) is applied and then followed alone.
  ASSERT_TRUE(WaitFor([&] { return subscriber.speedBlockingUri() == kModerateBlocking && subscriber.isSubscribed(); }));
  ASSERT_TRUE(WaitFor([&] { return Modes(trace, "actAccessMode mode = ").size() >= 2; }));
  EXPECT_EQ(Modes(trace, "actAccessMode mode = "), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(trace.Lines("isCodedStrict 1, isActivated 0, threshold 8, type driverDistractionPreventionModerate").size(),
            2u);
  // Changes of the other blocking no longer arrive; those of the followed
  // one do, in every form that converts.
  // One change at a time: the service may replace a publication still
  // queued for a subscriber by a newer one.
  ASSERT_EQ(Rest("POST", 49271, kOtherBlocking, "{\"isActivated\":false}"), 200);
  size_t applied = 2;
  for (const char* value : {"true", "\"0\"", "\"1\"", "false"}) {
    ASSERT_EQ(Rest("POST", 49271, kModerateBlocking, std::string("{\"isActivated\":") + value + "}"), 200) << value;
    ASSERT_TRUE(WaitFor([&] { return Modes(trace, "actAccessMode mode = ").size() > applied; })) << value;
    ++applied;
  }
  EXPECT_EQ(Modes(trace, "actAccessMode mode = "), (std::vector<std::string>{"0", "0", "1", "0", "1", "0"}));
  EXPECT_EQ(trace.Lines("type driverDistractionPreventionStrict").size(), 1u);  // the first list only
}

TEST(SubscribersOnTheSimulatedServices, DisplaySpeedRegisteredLate) {
  // The registry's clock starts within the simulator's start.
  const auto started = std::chrono::steady_clock::now();
  Sim sim({"--register-late", "DisplaySpeed=4000"});
  ASSERT_TRUE(sim.ready());
  Trace trace;
  MLDisplaySpeedSubscribe subscriber;
  subscriber.start();
  ASSERT_TRUE(WaitFor([&] { return !Modes(trace, "actAccessMode mode = ").empty(); }, 30));
  // No "DisplaySpeed" in the registry for 4 s: its attempts failed (its
  // quick 20 take 2 s, more on a loaded machine), it went on trying and took
  // the blocking once the service was listed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_GT(subscriber.attempts(), 1);
  EXPECT_EQ(trace.Lines("no subscription after 20 attempts").size(), subscriber.attempts() > 20 ? 1u : 0u);
  EXPECT_EQ(Modes(trace, "actAccessMode mode = ").front(), "0");
}

TEST(SubscribersOnTheSimulatedServices, TimeFollowsTheClockInUtc) {
  const char* zone = getenv("TZ");
  const std::string before = zone == nullptr ? "" : zone;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  {
    Sim sim;
    ASSERT_TRUE(sim.ready());
    Trace trace;
    MLTimeServiceSubscribe subscriber;
    EXPECT_EQ(subscriber.readCustomerTime(), 0);  // no element known: nothing sent
    // The first start learns both elements from the resource.
    subscriber.startTimeServiceSubscribe();
    ASSERT_TRUE(WaitFor([&] { return !subscriber.timeServiceUri().empty() && !subscriber.customerTimeUri().empty(); }));
    EXPECT_EQ(subscriber.timeServiceUri(), kUtc);
    EXPECT_EQ(subscriber.customerTimeUri(), kCustomerTime);
    EXPECT_EQ(subscriber.getTimeStamp(), 0);
    // The next start follows the "UTC" element: its date and time are the
    // machine's clock in UTC, published every second.
    ASSERT_TRUE(WaitFor([&] { return !subscriber.isSubscribed() && subscriber.pendingRounds() == 0; }));
    subscriber.startTimeServiceSubscribe();
    ASSERT_TRUE(WaitFor([&] { return subscriber.getTimeStamp() != 0; }));
    // UTC, not Berlin's local time an hour or two off: a loaded machine may
    // deliver a second's publication late, never by anything near an hour.
    const long long first = subscriber.getTimeStamp();
    EXPECT_LE(std::llabs(first - static_cast<long long>(time(nullptr))), 60);
    ASSERT_TRUE(WaitFor([&] { return subscriber.getTimeStamp() > first; }));
    EXPECT_LE(subscriber.getTimeStamp() - first, 60);
    EXPECT_TRUE(trace.Lines("malformed").empty());

    // The customer time by GET on port 29711, and after a change from outside.
    EXPECT_EQ(subscriber.readCustomerTime(), 1767225600);
    ASSERT_EQ(Rest("POST", 29711, kCustomerTime, "{\"unix\":1800000000}"), 200);
    EXPECT_EQ(subscriber.readCustomerTime(), 1800000000);
    subscriber.stopTimeServiceSubscribe();
    ASSERT_TRUE(WaitFor([&] { return !subscriber.isSubscribed(); }));
  }
  if (before.empty())
    unsetenv("TZ");
  else
    setenv("TZ", before.c_str(), 1);
  tzset();
}

}  // namespace

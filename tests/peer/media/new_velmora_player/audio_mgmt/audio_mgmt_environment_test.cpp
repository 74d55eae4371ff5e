// AudioMGMT::Init's environment, seen from the simulated audio management on
// the fixed ports 49253 and 49300 (run in private namespaces).
#include "audio_mgmt/audio_mgmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../trace_capture.h"
#include "audio_mgmt_sim.h"

namespace {

using audio_mgmt::AudioMGMT;
using peer_test::AudioMgmtSim;
using peer_test::kConnection;
using peer_test::kSource;
using peer_test::kUserMute;

// A null pointer leaves the variable absent, as the loop skips setenv for it. That differs from
// "", which sets a variable that exists but is empty; the last case depends on this difference.
const char* const kUnset = nullptr;

TEST(AudioMgmtEnvironment, PortAndPaths) {
  struct Case {
    const char* name;
    const char* port;
    const char* sources;  // AUDIO_MGMT_SOURCES_URL
    uint16_t expected_port;
    std::vector<std::string> subscribed;
    const char* refusal;  // the log text of a refused port
  };
  // A port is accepted as far as its digits go: " 49300x" gives 49300 despite the blank and the
  // letter. 70000 is above 65535, so it is refused and the default 49253 stays.
  const std::vector<Case> cases = {
      {"unset", kUnset, kUnset, 49253, {kSource, kConnection, kUserMute}, nullptr},
      {"49300", "49300", kUnset, 49300, {kSource, kConnection, kUserMute}, nullptr},
      {"read up to the letter", " 49300x", kUnset, 49300, {kSource, kConnection, kUserMute}, nullptr},
      {"beyond 16 bits", "70000", kUnset, 49253, {kSource, kConnection, kUserMute}, "\"70000\" is no port"},
      {"no number", "x", kUnset, 49253, {kSource, kConnection, kUserMute}, "\"x\" is no port"},
      {"negative", "-1", kUnset, 49253, {kSource, kConnection, kUserMute}, "\"-1\" is no port"},
      {"overflowing", "99999999999999999999999", kUnset, 49253, {kSource, kConnection, kUserMute},
       "\"99999999999999999999999\" is no port"},
      {"a path of our own", kUnset, "/api/v1/audiomanagement/sources", 49253,
       {"/api/v1/audiomanagement/sources", kConnection, kUserMute}, nullptr},
      {"an empty path", kUnset, "", 49253, {"", kConnection, kUserMute}, nullptr},
  };
  // Both services run through all the cases, so a client that chose the wrong port shows up in the
  // other log.
  AudioMgmtSim usual(49253);
  AudioMgmtSim other(49300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment belongs to the process, so values set by the case before must go first.
    unsetenv("AUDIO_MGMT_SERVICE_PORT");
    unsetenv("AUDIO_MGMT_SOURCES_URL");
    if (c.port != nullptr) setenv("AUDIO_MGMT_SERVICE_PORT", c.port, 1);
    if (c.sources != nullptr) setenv("AUDIO_MGMT_SOURCES_URL", c.sources, 1);
    AudioMgmtSim& expected = c.expected_port == 49253 ? usual : other;
    AudioMgmtSim& unexpected = c.expected_port == 49253 ? other : usual;
    // The logs grow from case to case; these counts mark where this case begins.
    const std::size_t before = expected.Uris("SUBSCRIBE").size();
    const std::size_t elsewhere = unexpected.Uris("SUBSCRIBE").size();

    peer_test::TraceCapture capture;
    CefRefPtr<AudioMGMT> client(new AudioMGMT);
    EXPECT_EQ(client->Init(), 0);
    std::vector<std::string> subscribed = expected.Uris("SUBSCRIBE");
    subscribed.erase(subscribed.begin(), subscribed.begin() + static_cast<long>(before));
    // Cuts the tag from the event, "/a#3" to "/a". Without a '#', find gives npos and the event
    // stays whole.
    for (std::string& event : subscribed) event = event.substr(0, event.find('#'));
    EXPECT_EQ(subscribed, c.subscribed);
    EXPECT_EQ(unexpected.Uris("SUBSCRIBE").size(), elsewhere);
    if (c.refusal != nullptr) {
      const auto lines = capture.Matching(c.refusal);
      // Fatal on purpose, since the next line reads lines[0].
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].text.find("keeping 49253"), std::string::npos) << lines[0].text;
    } else {
      EXPECT_TRUE(capture.Matching("is no port").empty());
    }
  }
}

}  // namespace

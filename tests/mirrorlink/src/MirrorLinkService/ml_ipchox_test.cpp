// HMI messages on the service's receive loop: screen owner, push-to-talk and
// speech-grant tables, checked on what the HMI receives and the core's record.
#include <cstdint>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace {

using ml_test::ServiceFixture;

class HmiProtocolTest : public ServiceFixture {
 protected:
  std::string Owner(int owner) { return std::string{static_cast<char>(owner), 0, 0}; }
};

TEST_F(HmiProtocolTest, ScreenOwner) {
  SetApps({{"0x10", 0xA, 0}, {"0x11", 0x5, 0}});
  struct Case {
    const char* name;
    int status;
    bool drive;
    bool vnc;
    const char* fg;
    int owner;
    std::vector<uint32_t> hmi;
    const char* call;  // the last core call expected, or null for none
  } cases[] = {
      {"not running, phone owner", 4, false, false, "", 2, {7}, nullptr},
      {"not running, other owner", 4, false, false, "", 1, {}, nullptr},
      {"driving, uncertified foreground", 1, true, false, "0x11", 2, {314, 7, 314}, nullptr},
      {"driving, certified foreground, VNC up", 1, true, true, "0x10", 2, {309}, R"({"op":"showReq","args":[]})"},
      {"parked, no foreground, VNC down", 1, false, false, "", 2, {309}, nullptr},
      {"parked, other owner, surface shown", 1, false, true, "0x10", 1, {}, R"({"op":"hideReq","args":[]})"},
  };
  FromHmi(33, "3");
  Settle();
  for (const Case& c : cases) {
    manager_->setStatus(c.status);
    manager_->setIsDriveMode(c.drive);
    manager_->setVNCConnected(c.vnc);
    manager_->setFgAppId(c.fg);
    if (c.owner == 1) manager_->actShowReq();  // a surface to hide
    manager_->setSurfaceStatus(c.owner == 1 ? 1 : 0);
    size_t before = Calls().size();
    FromHmi(7, Owner(c.owner));
    Settle();
    EXPECT_EQ(HmiIds(), c.hmi) << c.name;
    std::vector<std::string> calls = Calls();
    if (c.call == nullptr) {
      EXPECT_TRUE(CallsOf("showReq", before).empty() && CallsOf("hideReq", before).empty()) << c.name;
    } else {
      ASSERT_GT(calls.size(), before) << c.name;
      EXPECT_EQ(calls.back(), c.call) << c.name;
    }
  }
  EXPECT_EQ(LogCount("E_SCREEN_OWNER - Ignore because ML is not running"), 2);
  EXPECT_EQ(LogCount("[ML#][IPCHOX] appId is not available."), 1);
}

TEST_F(HmiProtocolTest, RenderingSurfaceTexts) {
  // Each text after surface 100 is stored: the call it makes, if any, and the
  // id stored then. A number 32 bits do not hold, or none at all, changes
  // nothing: cut to an int it would name another surface.
  struct Case {
    std::string text;
    const char* call;
    int stored;
  } cases[] = {
      {"12", R"({"op":"setSurface","args":[12]})", 12},
      {"12abc", R"({"op":"setSurface","args":[12]})", 12},
      {std::string(" +7\0", 4), R"({"op":"setSurface","args":[7]})", 7},
      {"2147483647", R"({"op":"setSurface","args":[2147483647]})", 2147483647},
      {"100", nullptr, 100},
      {"4294967295", nullptr, -1},
      {"-2147483648", nullptr, INT32_MIN},
      {"4294967308", nullptr, 100},
      {"-2147483649", nullptr, 100},
      {"99999999999999999999999", nullptr, 100},
      {std::string(1, '\0'), nullptr, 100},
      {"abc", nullptr, 100},
      {"-", nullptr, 100},
  };
  for (const Case& c : cases) {
    FromHmi(33, "100");
    Settle();
    size_t before = Calls().size();
    FromHmi(33, c.text);
    Settle();
    std::vector<std::string> calls = CallsOf("setSurface", before);
    if (c.call == nullptr) {
      EXPECT_TRUE(calls.empty()) << c.text << ": " << (calls.empty() ? "" : calls[0]);
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.text;
    }
    EXPECT_EQ(manager_->getSurfaceId(), c.stored) << c.text;
  }
  EXPECT_EQ(LogCount("names no 32-bit surface id"), 6);
}

TEST_F(HmiProtocolTest, PushToTalkAndSpeechGrant) {
  // Without the phone's screen stream: PTT answers voice input 2 (inactive),
  // a grant is only logged.
  FromHmi(23, U32(2));
  ml_test::HmiMessage inactive = NextHmi();
  EXPECT_EQ(inactive.id, 10u);
  EXPECT_EQ(inactive.body, std::string("\0\0\0\0\0\0\0\0\2\0\0\0", 12));
  FromHmi(35, U32(0) + U32(2));
  Settle();
  EXPECT_EQ(LogCount("handleASREvent, VNC is not connected"), 1);

  manager_->setVNCConnected(true);
  struct Step {
    uint32_t id;
    uint32_t value;
    const char* call;  // the core call it leads to, or null
    std::vector<uint32_t> hmi;
  } steps[] = {
      {35, 1, nullptr, {}},                                              // the stored permission: ignored
      {35, 2, R"({"op":"voiceCommandEnableReq","args":[]})", {}},        // voice command off: enable it
      {35, 1, R"({"op":"voiceCommandDisableReq","args":[]})", {}},       // enabled: disable
      {23, 2, nullptr, {}},                                              // PTT started
      {23, 0, nullptr, {}},                                              // disabled now: nothing
  };
  for (const Step& s : steps) {
    size_t before = Calls().size();
    FromHmi(s.id, s.id == 35 ? U32(0) + U32(s.value) : U32(s.value));
    Settle();
    EXPECT_EQ(HmiIds(150), s.hmi) << s.id << " " << s.value;
    if (s.call != nullptr) {
      std::vector<std::string> calls = Calls();
      bool found = false;
      for (size_t i = before; i < calls.size(); ++i) found = found || calls[i] == s.call;
      EXPECT_TRUE(found) << s.call;
    }
  }
  EXPECT_EQ(LogCount("The same permission( 1 ) is delivered. so ignore"), 1);
  EXPECT_TRUE(manager_->getVcStartedByPTT());
  // Enabled voice command and a grant: the microphone connection and voice input.
  core_->voiceCommandEnableReq();
  FromHmi(35, U32(0) + U32(2));
  ml_test::HmiMessage active = NextHmi();
  EXPECT_EQ(active.id, 10u);
  EXPECT_EQ(active.body[0], 1);
  Settle();  // the permission is stored after the messages
  EXPECT_EQ(LogCount("audioType = 6, isStarted = 1"), 1);
  EXPECT_EQ(manager_->getVcPermission(), 2);
  // PTT released with voice command enabled: disabled at the core.
  size_t before = Calls().size();
  FromHmi(23, U32(0));
  Settle();
  EXPECT_EQ(CallsOf("voiceCommandDisableReq", before).size(), 1u);
  EXPECT_FALSE(manager_->getVcStartedByPTT());
}

}  // namespace

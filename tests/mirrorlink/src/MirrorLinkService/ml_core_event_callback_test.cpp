// The core event listener's tables: connection failures, audio requests and
// ends with the audio placeholders' statuses, audio context, application
// status, foreground application, locks and data-service information.
#include "service_fixture.h"

namespace {

using ml_test::ServiceFixture;

class CoreEventTest : public ServiceFixture {};

TEST_F(CoreEventTest, ConnectionFailureCodes) {
  struct Case {
    int code;
    std::vector<uint32_t> hmi;  // messages the HMI receives
    bool disconnect;            // the device-connection manager told
    bool untrusted;
  } cases[] = {
      {1001, {}, true, false},        {1002, {}, true, false},    {1015, {}, true, false},
      {1099, {}, true, false},        {2001, {}, false, true},    {2099, {}, false, true},
      {1007, {}, false, false},       {1016, {}, false, false},   {2000, {}, false, false},
      {2009, {}, false, false},       {2100, {}, false, false},
  };
  for (const Case& c : cases) {
    manager_->setIsDeviceTrusted(true);
    int notices = LogCount("[ML#][IPCDCManager] notifyMLConnected");
    int unknown = LogCount("Unknown ML_CONN Error Occurs");
    listener_->mlConnectFailed(c.code);
    EXPECT_EQ(LogCount("[ML#][IPCDCManager] notifyMLConnected") - notices, c.disconnect ? 1 : 0) << c.code;
    EXPECT_EQ(manager_->getIsDeviceTrusted(), !c.untrusted) << c.code;
    bool known = c.disconnect || c.untrusted;
    EXPECT_EQ(LogCount("Unknown ML_CONN Error Occurs") - unknown, known ? 0 : 1) << c.code;
  }
  // 1002.. and 1099 carry device status 5 (a foreground error, 309 state 4).
  EXPECT_EQ(LogCount("deviceStatus = 5"), 3);
  EXPECT_EQ(LogCount("deviceStatus = 10"), 2);
  // Without a connect request of the device-connection manager no network
  // device is disconnected.
  EXPECT_EQ(LogCount("no network device to disconnect"), 4);
  EXPECT_TRUE(CallsOf("networkDeviceDisconnected").empty());
}

TEST_F(CoreEventTest, AudioRequestsWithEveryConnectionStopped) {
  struct Case {
    void (MLCoreEventCallback::*event)();
    const char* line;  // what reaches the audio management or the HMI
  } cases[] = {
      {&MLCoreEventCallback::audioMainStartRequest, "MediaAudioStartRequest = 1"},
      {&MLCoreEventCallback::audioAnnStartRequest, "audioType = 3, isStarted = 1"},
      {&MLCoreEventCallback::audioAltStartRequest, "audioType = 2, isStarted = 1"},
      {&MLCoreEventCallback::audioVoiceStartRequest, "audioType = 4, isStarted = 1"},
      {&MLCoreEventCallback::audioPhoneStartRequest, "audioType = 1, isStarted = 1"},
      {&MLCoreEventCallback::audioAnnEnd, "audioType = 3, isStarted = 0"},
      {&MLCoreEventCallback::audioAltEnd, "audioType = 2, isStarted = 0"},
      {&MLCoreEventCallback::audioVoiceEnd, "audioType = 4, isStarted = 0"},
      {&MLCoreEventCallback::audioPhoneEnd, "audioType = 1, isStarted = 0"},
      {&MLCoreEventCallback::audioMainEnd, "SendToPlayStatusToAudio : idle"},
  };
  for (const Case& c : cases) {
    int before = LogCount(c.line);
    (listener_->*c.event)();
    EXPECT_EQ(LogCount(c.line) - before, 1) << c.line;
  }
  EXPECT_EQ(NextHmi().id, 37u);  // the main-audio request to the HMI
  EXPECT_TRUE(CallsOf("audioMainStart").empty());
  EXPECT_FALSE(manager_->getIsAudioAltStartRequested());
}

TEST_F(CoreEventTest, AudioContextUpdates) {
  auto context = std::make_unique<MlAudioContext>();
  std::memset(context.get(), 0, sizeof *context);
  listener_->audioContextUpdated(context.get());  // empty: -1, unchanged
  EXPECT_EQ(LogCount("maintain current audio connection"), 1);
  context->count = 2;
  context->entries[0].appCategory = 0x50000;
  context->entries[1].appCategory = 0x80002;
  listener_->audioContextUpdated(context.get());
  EXPECT_EQ(manager_->getCurAudioCategory(), 3);
  EXPECT_EQ(LogCount("prevAudioConn = -1, curAudioConn = 3"), 1);
  context->count = 1000;  // a count past the array is bounded
  listener_->audioContextUpdated(context.get());
  listener_->audioContextUpdated(nullptr);
  EXPECT_EQ(manager_->getCurAudioCategory(), -1);
}

TEST_F(CoreEventTest, ApplicationStatusAndForeground) {
  SetApps({{"0x10", 0xA, 0}, {"0x11", 0x5, 0}, {"0x12", 0x0, 2}});
  struct Case {
    const char* app;
    int status;
    std::vector<uint32_t> hmi;
  } cases[] = {
      {"0x10", 1, {309}}, {"0x10", 2, {309}}, {"0x12", 1, {}}, {"0x10", 7, {}}, {"0x11", 0, {}},
  };
  for (const Case& c : cases) {
    listener_->appStatusInfo(c.app, c.status);
    EXPECT_EQ(HmiIds(150), c.hmi) << c.app << " " << c.status;
  }
  EXPECT_EQ(manager_->getFgAppId(), "0x11");
  EXPECT_EQ(manager_->launchedAppCount(), 1u);
  EXPECT_EQ(LogCount("unknown application status!!"), 1);
  listener_->fgAppInfo("0x11", 0x50000, 1);  // the foreground app turned: error and native UI
  EXPECT_EQ(HmiIds(), (std::vector<uint32_t>{309, 7}));
  EXPECT_TRUE(manager_->getIsVideoError());
  listener_->fgAppInfo("0x11", 0x50000, 0);  // back: recovered
  EXPECT_FALSE(manager_->getIsVideoError());
  // A null id is an empty one; an overlong one is read within its bound.
  listener_->appStatusInfo(nullptr, 0);
  EXPECT_EQ(manager_->getFgAppId(), "");
  listener_->fgAppInfo(std::string(500, '1').c_str(), 0x50000, 0);
  listener_->launchAppAck(nullptr, 3);
  EXPECT_EQ(LogCount("appId = , errReason = 3"), 1);
}

TEST_F(CoreEventTest, LocksAndDataServices) {
  listener_->deviceLocked(true);
  EXPECT_EQ(NextHmi().id, 306u);
  EXPECT_TRUE(manager_->getIsDeviceLocked());
  listener_->deviceLocked(false);
  ml_test::HmiMessage unlocked = NextHmi();
  EXPECT_EQ(unlocked.id, 306u);
  EXPECT_EQ(unlocked.body, std::string(1, '\0'));
  EXPECT_FALSE(manager_->getIsDeviceLocked());
  listener_->keyLocked(true);
  EXPECT_EQ(NextHmi().id, 306u);
  listener_->keyLocked(false);
  EXPECT_TRUE(manager_->getIsDeviceTrusted());

  MlDataServiceInfo info = {1, 0};
  listener_->dataServiceInfo(&info);
  EXPECT_EQ(CallsOf("media.startService").size(), 1u);
  info.supportMediaService = 0;
  listener_->dataServiceInfo(&info);
  EXPECT_EQ(LogCount("update_now_playing_data"), 1);
  listener_->dataServiceInfo(nullptr);
  listener_->keyInfo(nullptr);
  EXPECT_EQ(LogCount("without record"), 2);
}

TEST_F(CoreEventTest, VoiceCommandEnabledByPermission) {
  manager_->setVcPermission(2);
  listener_->voiceCommandEnabled();
  EXPECT_EQ(NextHmi().id, 10u);
  EXPECT_TRUE(manager_->getVcEnabled());
  EXPECT_EQ(LogCount("audioType = 6, isStarted = 1"), 1);
  manager_->setVcPermission(1);
  listener_->voiceCommandEnabled();
  EXPECT_EQ(NextHmi().id, 35u);
  listener_->voiceCommandDisabled();
  EXPECT_FALSE(manager_->getVcEnabled());
  EXPECT_EQ(CallsOf("voiceCommandDisableReq").size(), 1u);
}

// The device-connection and network managers hear of a disconnection only
// once the status says so: a packet the receive loop handles after the
// announcement (the HMI's screen owner, the manager's own disconnect) meets
// the disconnected connection. Only a ready connection is announced.
TEST_F(CoreEventTest, DisconnectionRecordedBeforeItIsAnnounced) {
  struct Seen {
    MLCoreManager* manager;
    std::atomic<int> status{-1};  // the status when the announcement began
  };
  struct Case {
    int before, after, announced;
  } cases[] = {{1, 4, 4}, {3, 3, -1}, {4, 4, -1}};
  for (const Case& c : cases) {
    Seen seen{manager_};
    qd_log_set_sink(
        [](void* context, int, int, int, const char*, const char* text) {
          auto* s = static_cast<Seen*>(context);
          if (std::strstr(text, "[ML#][IPCDCManager] notifyMLDisConnected") != nullptr) {
            s->status = s->manager->getStatus();
          }
        },
        &seen);
    manager_->setStatus(c.before);
    listener_->mlDisconnected();
    qd_log_set_sink(&ServiceFixture::Collect, this);
    EXPECT_EQ(seen.status, c.announced) << c.before;
    EXPECT_EQ(manager_->getStatus(), c.after) << c.before;
  }
}

}  // namespace

namespace {

// A day/night mode that arrives before the connection is ready is kept and
// reaches the core when the application list makes the connection ready.
TEST_F(CoreEventTest, StoredDayNightModeReachesTheCoreWhenReady) {
  struct Case {
    int mode;
    const char* call;
  } cases[] = {{1, "nightMode"}, {0, "dayMode"}};
  for (const Case& c : cases) {
    size_t from = Calls().size();
    manager_->setStatus(3);
    manager_->actDayNightMode(c.mode);
    EXPECT_TRUE(CallsOf(c.call, from).empty()) << c.call;
    listener_->userApplistUpdated();
    EXPECT_EQ(manager_->getStatus(), 1);
    EXPECT_EQ(CallsOf(c.call, from).size(), 1u) << c.call;
  }
}

}  // namespace

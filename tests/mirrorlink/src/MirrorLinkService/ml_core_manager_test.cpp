// The connection-state manager against the scripted phone: key ranges, list
// queries, the surface and show flows, access mode, addresses, audio
// categories, the notification and launched-application maps and the
// voice-command readiness wait.
#include <string>
#include <vector>

#include <ml/MlDataService.h>

#include "service_fixture.h"

namespace {

using ml_test::ServiceFixture;

// Drives the connection-state manager either by direct calls or through HMI messages, and checks
// return values, the core calls recorded as JSON lines, the messages the HMI receives and counts
// of log lines. The steps of a test build on the state left by the ones before, so their order
// matters. Where earlier steps may already have made the same call, the size of the record is
// taken first and only what comes after it is examined.
class MLCoreManagerTest : public ServiceFixture {};

TEST_F(MLCoreManagerTest, KeyRangesReachTheCoreOrAreRefused) {
  struct Case {
    int key;
    int result;
    // The exact record expected, or null when the key must be refused. The core gets an offset and
    // not the key: 0x3000020F becomes 15 (from 0x30000200) and 0x30000406 becomes 6 (from
    // 0x30000400, although that key itself is refused).
    const char* call;
  } cases[] = {
      {0x30000200, 0, R"({"op":"deviceKeyEvent","args":[0,1]})"},
      {0x3000020F, 0, R"({"op":"deviceKeyEvent","args":[15,1]})"},
      {0x30000403, 0, R"({"op":"mmKeyEvent","args":[3,1]})"},
      {0x30000406, 0, R"({"op":"mmKeyEvent","args":[6,1]})"},
      {0x30000400, 2002, nullptr},
      {0x30000402, 2002, nullptr},
      {0x30000210, 2002, nullptr},
      {0x30000407, 2002, nullptr},
  };
  for (const Case& c : cases) {
    size_t before = Calls().size();
    EXPECT_EQ(manager_->actKeyEvent(c.key, 1), c.result) << std::hex << c.key;
    std::vector<std::string> calls = Calls();
    if (c.call == nullptr) {
      EXPECT_EQ(calls.size(), before) << std::hex << c.key;
    } else {
      // Fatal on purpose: without a new call, back() would read an older record, or an empty
      // vector.
      ASSERT_EQ(calls.size(), before + 1) << std::hex << c.key;
      EXPECT_EQ(calls.back(), c.call);
    }
  }
  EXPECT_EQ(LogCount("[ML#][CoreManager] Input key not install"), 4);
}

TEST_F(MLCoreManagerTest, ApplicationListQueries) {
  EXPECT_EQ(manager_->getAppListSize(), -1);  // no list yet
  // The second value decides the certification level checked below: 0xA and 0x2, which share bit
  // 0x2, give 1, 0x5 gives 0 and 0x0 gives -1. An id that is not in the list, 0x99, also gives -1.
  SetApps({{"0x10", 0xA, 0}, {"0x11", 0x5, 0}, {"0x12", 0x0, 2}, {"0x13", 0x2, 0}});
  EXPECT_EQ(manager_->getAppListSize(), 3);
  // The same four entries count as 3 before this and as 4 after it, so the size depends on the
  // mode as well as on the list.
  manager_->setIsImmersiveModeActive(1);
  EXPECT_EQ(manager_->getAppListSize(), 4);
  EXPECT_EQ(manager_->checkResourceStatus(), 3);
  struct Case {
    int app;
    int level;
  } cases[] = {{0x10, 1}, {0x11, 0}, {0x12, -1}, {0x13, 1}, {0x99, -1}};
  for (const Case& c : cases) EXPECT_EQ(manager_->checkIsDriveCertified(c.app), c.level) << c.app;
}

TEST_F(MLCoreManagerTest, SurfaceIdAndHideRequest) {
  manager_->setSurfaceId(77);
  manager_->setSurfaceId(77);  // the same id: no second core call
  manager_->setSurfaceId(-1);  // stored only
  EXPECT_EQ(CallsOf("setSurface").size(), 1u);
  EXPECT_EQ(manager_->getSurfaceId(), -1);
  // In these states a hide request returns 0 just as a real one does, so only the unchanged record
  // shows that nothing was sent.
  for (int status : {0, 2}) {
    manager_->setSurfaceStatus(status);
    size_t before = Calls().size();
    EXPECT_EQ(manager_->actHideReq(), 0);
    EXPECT_EQ(Calls().size(), before);
  }
  // Status 1 is the case that acts: one release, one hide request, and status 2 afterwards, which
  // is one of the idle states above.
  manager_->setSurfaceStatus(1);
  EXPECT_EQ(manager_->actHideReq(), 0);
  EXPECT_EQ(CallsOf("releaseSurface").size(), 1u);
  EXPECT_EQ(CallsOf("hideReq").size(), 1u);
  EXPECT_EQ(manager_->getSurfaceStatus(), 2);
}

TEST_F(MLCoreManagerTest, ShowRequestFlows) {
  SetApps({{"0x10", 0xA, 0}, {"0x11", 0x5, 0}});
  // Starts as true so that the refusals below have to write false themselves.
  bool launched = true;
  // No surface id yet, or the reset id of a disconnection: refused before
  // anything reaches the core.
  for (int id : {0, -1}) {
    manager_->setSurfaceId(id);
    EXPECT_EQ(manager_->actShowReq("0x10", launched), 0x2000000) << id;
    EXPECT_FALSE(launched) << id;
  }
  EXPECT_TRUE(CallsOf("setSurface").empty());
  EXPECT_TRUE(CallsOf("showReq").empty());
  manager_->setSurfaceId(5);
  // Parked: a parking-only application is shown by id.
  EXPECT_EQ(manager_->actShowReq("0x11", launched), 0);
  EXPECT_TRUE(launched);
  EXPECT_EQ(CallsOf("showReq").back(), R"({"op":"showReq","args":["0x11"]})");
  // Driving: refused, the surface released.
  manager_->setIsDriveMode(true);
  size_t before = Calls().size();
  EXPECT_EQ(manager_->actShowReq("0x11", launched), 0x1000000);
  EXPECT_FALSE(launched);
  EXPECT_EQ(CallsOf("releaseSurface", before).size(), 1u);
  EXPECT_EQ(LogCount("Not Certified - certLevel = 0"), 1);
  // A drive-certified one is shown (surface set again first).
  EXPECT_EQ(manager_->actShowReq("0x10", launched), 0);
  EXPECT_EQ(CallsOf("showReq").back(), R"({"op":"showReq","args":["0x10"]})");
  // No id: the plain show request.
  EXPECT_EQ(manager_->actShowReq(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(CallsOf("showReq").back(), R"({"op":"showReq","args":[]})");
  // A failing show keeps the failure bits only.
  Control(R"({"result":{"showReq":-1}})");
  // 0x3000000 is the two refusal codes above combined: 0x1000000 (driving) and 0x2000000 (no
  // surface).
  EXPECT_EQ(manager_->actShowReq(), 0x3000000);
}

TEST_F(MLCoreManagerTest, DrivingWithAParkingOnlyApplicationLaunched) {
  SetApps({{"0x11", 0x5, 0}});
  // Message 33 carries the surface id as text. Without a surface the show would be refused for
  // that reason and never get as far as the driving check.
  FromHmi(33, "9");
  // The message is handled on the receive loop, so it has to be finished before the test changes
  // the manager's state directly.
  Settle();
  manager_->setIsDriveMode(true);
  size_t before = Calls().size();
  FromHmi(307, U32(0x11));
  std::vector<std::pair<uint32_t, std::string>> got;
  // An id of 0 means that no message came, which ends the collection. The order of the messages is
  // part of what is checked.
  for (ml_test::HmiMessage m = NextHmi(); m.id != 0; m = NextHmi(300)) got.push_back({m.id, m.body});
  // Bodies holding zero bytes are built with an explicit length, since a plain literal would be
  // cut at the first one.
  std::vector<std::pair<uint32_t, std::string>> expected = {
      {309, U32(0x11) + std::string(1, '\2')},  // loading
      {309, U32(0x11) + std::string(1, '\0')},  // status 9: undefined, sent as 0
      {314, std::string(1, '\1')},
      {7, std::string("\1\5\0", 3)},
      {314, std::string(1, '\0')},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(LogCount("[ML#][IPCHOX] Undefined appRunStatus"), 1);
  EXPECT_EQ(CallsOf("releaseSurface", before).size(), 1u);
}

TEST_F(MLCoreManagerTest, AccessModeAndDayNightMode) {
  EXPECT_EQ(manager_->actDayNightMode(1), 0);  // not ready: stored only
  EXPECT_TRUE(CallsOf("nightMode").empty());
  EXPECT_EQ(manager_->getDayNightMode(), 1);
  manager_->setStatus(1);
  // The value 1 is already stored from before the manager was ready, yet this call must still
  // reach the core: an unchanged value is no reason to skip it.
  manager_->actDayNightMode(1);
  manager_->actDayNightMode(0);
  manager_->actDayNightMode(7);
  EXPECT_EQ(CallsOf("nightMode").size(), 1u);
  EXPECT_EQ(CallsOf("dayMode").size(), 1u);
  EXPECT_EQ(LogCount("dayNightMode = 7. It is invalid."), 1);

  manager_->actAccessMode(0);
  // Reading the message also takes it off the queue, so the list checked after the switch to
  // driving starts with that switch's own 313.
  EXPECT_EQ(NextHmi().id, 313u);
  EXPECT_FALSE(manager_->getIsDriveMode());
  // Driving without a foreground application: the uncertified sequence.
  manager_->actAccessMode(1);
  EXPECT_TRUE(manager_->getIsDriveMode());
  EXPECT_EQ(HmiIds(), (std::vector<uint32_t>{313, 314, 314, 7}));
  manager_->actAccessMode(5);
  EXPECT_EQ(LogCount("Unknown Drive Status received from HMI"), 1);
}

TEST_F(MLCoreManagerTest, AddressesAndTheirDefaults) {
  // The default addresses have five byte pairs, a length that the head unit setter below refuses.
  EXPECT_EQ(manager_->getHUBTAddr(), "12:34:56:78:9A");
  EXPECT_EQ(manager_->getMDBTAddr(), "00:00:00:00:00");
  EXPECT_EQ(manager_->getManufacturer(), "DRNA_DARNHOLT");
  struct Case {
    const char* text;
    const char* hu;
  } hu[] = {
      {"00:1A:7D:DA:71:13", "001A7DDA7113"}, {"00:1A:7D:DA:71", "001A7DDA7113"},
      {"00:1A:7D:DA:71:13:55", "001A7DDA7113"}, {"001A7DDA711300000", "001A7DDA7113"},
      {nullptr, "001A7DDA7113"}, {"AA-BB-CC-DD-EE-FF", "001A7DDA7113"},
  };
  // Only the first text is accepted; the other five must leave the stored address alone. Length is
  // not enough: the text without colons and the one with dashes both have the right 17 characters.
  for (const Case& c : hu) {
    manager_->setHUBTAddr(c.text);
    EXPECT_EQ(manager_->getHUBTAddr(), c.hu) << (c.text ? c.text : "null");
  }
  EXPECT_EQ(LogCount("Can not handle BT Address due to wrong data"), 5);
  struct MdCase {
    const char* text;
    const char* md;
  } md[] = {
      {"0123456789AB", "01:23:45:67:89:AB"}, {"0123456789A", "01:23:45:67:89:AB"},
      {"0123456789ABCD", "01:23:45:67:89:AB"}, {"0123456789AZ", "01:23:45:67:89:AB"}, {nullptr, "01:23:45:67:89:AB"},
  };
  // This direction takes 12 bare hex digits and adds the colons. The four refused texts, too
  // short, too long, not hex and null, share one log line, although it speaks of null.
  for (const MdCase& c : md) {
    manager_->setMDBTAddr(c.text);
    EXPECT_EQ(manager_->getMDBTAddr(), c.md) << (c.text ? c.text : "null");
  }
  EXPECT_EQ(LogCount("Received BTAddr as Null"), 4);
  manager_->setSpeedThreshold(65);
  // The value read back is not the one set: 65 gives 6, as whole division by ten would.
  EXPECT_EQ(manager_->getSpeedThreshold(), 6);
}

TEST_F(MLCoreManagerTest, AudioCategories) {
  struct Case {
    int hmi;
    int core;
  } cases[] = {{0, 1}, {1, 5}, {2, 3}, {3, 2}, {4, 4}, {5, 9}, {-1, 9}};
  // Values outside 0 to 4 fall back to 9 and are logged, here 5 and -1, hence the two lines.
  for (const Case& c : cases) EXPECT_EQ(manager_->convertToCoreAudioCategory(c.hmi), c.core) << c.hmi;
  EXPECT_EQ(LogCount("does not match to unblocking audio category"), 2);
  struct Step {
    int category;
    int stored;
  } steps[] = {{0x80003, 3}, {0x50000, 2}, {0x80003, 3}, {0x30001, 3}, {-1, -1}, {0x30001, 0}, {0x80007, 0}};
  // The order of the steps matters, because the result can depend on what was stored: 0x30001
  // leaves 3 in place after 0x80003, but gives 0 after the reset to -1.
  for (const Step& s : steps) {
    manager_->setCurAudioCategory(s.category);
    EXPECT_EQ(manager_->getCurAudioCategory(), s.stored) << std::hex << s.category;
  }
}

TEST_F(MLCoreManagerTest, NotificationAndLaunchedApplicationMaps) {
  EXPECT_TRUE(manager_->insertNotiID(16, "0x10"));
  // A known id is not overwritten: the insert reports false and the first text stays.
  EXPECT_FALSE(manager_->insertNotiID(16, "0x99"));
  EXPECT_EQ(manager_->getNotiID(16), "0x10");
  manager_->actInvokeNotiAction(16, 0);
  EXPECT_EQ(CallsOf("notification.invokeAction").back(), R"({"op":"notification.invokeAction","args":["0x10","0x00"]})");
  EXPECT_TRUE(manager_->isNotificationMapEmpty());
  size_t before = Calls().size();
  manager_->actInvokeNotiAction(16, 1);  // no longer known: nothing invoked
  EXPECT_TRUE(CallsOf("notification.invokeAction", before).empty());
  EXPECT_EQ(LogCount("notiId 16 is not known"), 1);

  manager_->insertLaunchedAppIdMap(1, true);
  manager_->insertLaunchedAppIdMap(2, true);
  manager_->insertLaunchedAppIdMap(1, false);
  EXPECT_EQ(LogCount("phoneViewAvailable = 1"), 1);
  // Application 2 is still in the map, so the view must not be reported as unavailable yet.
  manager_->eraseLaunchedAppIdMap(1);
  EXPECT_EQ(LogCount("phoneViewAvailable = 0"), 0);
  manager_->eraseLaunchedAppIdMap(2);
  // Erasing an id that is already gone from an empty map reports again, hence two lines.
  manager_->eraseLaunchedAppIdMap(2);
  EXPECT_EQ(LogCount("phoneViewAvailable = 0"), 2);
  manager_->insertLaunchedAppIdMap(3, true);
  // Clearing empties the map without a report, so the count of lines stays at 2.
  manager_->clearLaunchedAppIdMap();
  EXPECT_EQ(manager_->launchedAppCount(), 0u);
  EXPECT_EQ(LogCount("phoneViewAvailable = 0"), 2);
}

// A phone may show a notification again as soon as it hears of an action on
// it (a reply that updates it): by then the id is free, so that showing is
// not dropped as a duplicate; the id the phone shows again stays known.
TEST_F(MLCoreManagerTest, TheIdOfAnInvokedNotificationIsFreeWhenThePhoneHearsOfTheAction) {
  struct ShowsItAgainAtOnce : MlNotificationService {
    int invokeAction(const char* notiId, const char* actionId) override {
      invoked.push_back(std::string(notiId) + " " + actionId);
      // Runs inside actInvokeNotiAction, on the same thread. The insert succeeds only if the
      // manager has dropped id 16 before calling the phone.
      shown_again.push_back(MLCoreManager::getInstance()->insertNotiID(16, notiId));
      return 0;
    }
    std::vector<std::string> invoked;
    std::vector<bool> shown_again;
  } phone;
  Control(R"({"phone":{"notifications":[{"id":"0x10","title":"T","body":"B","appId":"0x1A00",)"
          R"("actions":[{"id":"0x1","name":"Reply","launch":1},{"id":"0x2","name":"Call","launch":0}]}]}})");
  manager_->setNoti(&phone);
  for (int action : {0, 2}) {
    // The phone put id 16 back during the previous round, so the insert below would otherwise fail
    // as a duplicate.
    manager_->clearNotificationMap();
    ASSERT_TRUE(manager_->insertNotiID(16, "0x10"));
    manager_->actInvokeNotiAction(16, action);
  }
  manager_->setNoti(core_->getNotificationService(notiListener_));
  EXPECT_EQ(phone.invoked, (std::vector<std::string>{"0x10 0x00", "0x10 0x2"}));
  EXPECT_EQ(phone.shown_again, (std::vector<bool>{true, true}));
  // The entry found here is the one the phone added during the call; removing the id after the
  // call would have lost it.
  EXPECT_EQ(manager_->getNotiID(16), "0x10");
}

TEST_F(MLCoreManagerTest, VoiceCommandReadinessGivesUpAfterTwentyTries) {
  manager_->setVcPermission(1);
  auto start = std::chrono::steady_clock::now();
  manager_->checkVCReady();
  manager_->checkVCReady();  // one waiting thread only
  // Polls for up to 10 s (2000 x 5 ms), well beyond the 2 s the manager needs to give up.
  for (int i = 0; i < 2000 && CallsOf("audioInputStartRsp").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(CallsOf("audioInputStartRsp"), std::vector<std::string>{R"({"op":"audioInputStartRsp","args":[false]})"});
  EXPECT_GE(waited.count(), 1900);  // 20 x 100 ms
  // The answer can be recorded shortly before the waiting thread ends, so its flag gets up to
  // another second to clear.
  for (int i = 0; i < 200 && manager_->isVcReadyThreadRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(manager_->isVcReadyThreadRunning());
}

}  // namespace

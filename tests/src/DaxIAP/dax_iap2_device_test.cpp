// The iAP2 device object over its engine and link against a scripted Apple
// device: the start-up Create waits for (identification, authentication,
// the name and the UUID), its failures, Delete, the event targets and the
// device information it keeps and signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2Device.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxMetaNames.h"
#include "iap2_engine_rig.h"
#include "allocation_counter.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

Bytes DeviceTestText(const char* text) {
  Bytes out(text, text + strlen(text));
  out.push_back(0);
  return out;
}

/// An event sink that records every event as "code p1".
class RecordingSink : public IDaxEventSink {
 public:

  int32_t AddRef() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  int32_t Release() override { return 1; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::to_string(event.code) + " " + std::to_string(event.param[0]));
    return DAX_OK;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

/// The device core's sinks: errors and EA records as text.
class RecordingCoreSinks : public IDaxIAPDeviceErrorSink, public IDaxIAPEAPActivitySink {
 public:
  void OnIAPDeviceError(VelmoraError error) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    lines.push_back("error " + std::to_string(error));
  }
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& packet) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    lines.push_back("eap " + std::to_string(record.Activity) + " " + std::to_string(record.SessionIdentifier) + " " +
                    std::to_string(packet.length()));
    return DAX_OK;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> lines;
};

/// A device object on a scripted wire; the pool asks for the name and UUID.
struct Iap2DeviceRig {
  /// uuid: the identification asks for UUID updates (else the local
  /// library's identifier stands in for the UUID).
  explicit Iap2DeviceRig(uint32_t protocol = 3, bool uuid = true)
      : wire(std::make_shared<Wire>()), hook(wire), device(wire) {
    wire->SetProtocol(protocol);
    ctli_create_params params{};
    params.url = "wifi://phone";
    transport.Create(&params, nullptr);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x4E09);
    if (uuid) pool.U32(DAXMETANAME_IAP_RECV_MSGS, 2, 0x4E0C);
    open.SetPool(pool.pool);
  }
  ~Iap2DeviceRig() { Stop(); }
  VelmoraError Create(const char* url = "wifi://phone") {
    DaxIAPSinks sinks = {nullptr, &core, &core};
    DaxIAPComponents components = {&transport, nullptr, nullptr};
    return iap2.Create(url, open, sinks, components, nullptr);
  }
  /// Create on a thread of its own, returned once the link is up (data the
  /// device sends before that would be lost).
  std::future<VelmoraError> CreateLater() {
    auto created = std::async(std::launch::async, [this] { return Create(); });
    Eventually([this] {
      bool syn = false;
      for (const auto& s : device.Seen_()) {
        if (s.packet.control & 0x80) syn = true;
        else if (syn) return true;
      }
      return false;
    });
    return created;
  }
  /// The device's side of a successful start-up.
  void StartUp(const char* name = "Fake iPhone", const char* uuid = "1234-ABCD") {
    device.SendData(1, Iap2ControlMessage(0xAA05));
    device.SendData(1, Iap2ControlMessage(0x1D02));
    if (name) device.SendData(1, Iap2ControlMessage(0x4E09, {{0, DeviceTestText(name)}}));
    if (uuid) device.SendData(1, Iap2ControlMessage(0x4E0C, {{0, DeviceTestText(uuid)}}));
  }
  void Stop() {
    transport.Abort();
    iap2.Delete();
  }
  std::string Name() {
    DaxString s;
    iap2.GetDeviceName(&s);
    return s.c_str();
  }
  std::string Uuid() {
    DaxString s;
    iap2.GetDeviceUUID(&s);
    return s.c_str();
  }

  std::shared_ptr<Wire> wire;
  WireHook hook;
  Iap2ScriptedDevice device;
  DaxIAPTransport transport;
  TestPool pool;
  DaxIAPOpenParameters open;
  RecordingCoreSinks core;
  DaxIAP2Device iap2;
};

constexpr auto kDeviceTestWait = std::chrono::seconds(30);

TEST(Iap2DeviceCreateTest, OpensOnceTheDeviceSentItsUUID) {
  Iap2DeviceRig rig;
  auto created = rig.CreateLater();
  rig.device.SendData(1, Iap2ControlMessage(0xAA05));
  rig.device.SendData(1, Iap2ControlMessage(0x1D02));
  rig.device.SendData(1, Iap2ControlMessage(0x4E09, {{0, DeviceTestText("Fake iPhone")}}));
  // Identified, authenticated and named: still waiting for the UUID.
  EXPECT_EQ(created.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  rig.device.SendData(1, Iap2ControlMessage(0x4E0C, {{0, DeviceTestText("1234-ABCD")}}));
  ASSERT_EQ(created.wait_for(kDeviceTestWait), std::future_status::ready);
  EXPECT_EQ(created.get(), DAX_OK);
  EXPECT_EQ(rig.Name(), "Fake iPhone");
  EXPECT_EQ(rig.Uuid(), "1234-ABCD");
  EXPECT_EQ(rig.iap2.SignalWord(), DaxIAP2Device::kReady);
}

TEST(Iap2DeviceCreateTest, NamelessInformationUpdateReleasesTheNameWait) {
  Iap2DeviceRig rig;
  auto created = rig.CreateLater();
  auto started = std::chrono::steady_clock::now();
  rig.device.SendData(1, Iap2ControlMessage(0xAA05));
  rig.device.SendData(1, Iap2ControlMessage(0x1D02));
  rig.device.SendData(1, Iap2ControlMessage(0x4E09, {{1, {1}}}));
  rig.device.SendData(1, Iap2ControlMessage(0x4E0C, {{0, DeviceTestText("U")}}));
  ASSERT_EQ(created.wait_for(kDeviceTestWait), std::future_status::ready);
  EXPECT_EQ(created.get(), DAX_OK);
  // Well below the name wait's one second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(rig.Name(), "");
}

TEST(Iap2DeviceCreateTest, FailuresEndTheStartUp) {
  const struct {
    const char* name;
    std::vector<uint16_t> messages;  // sent by the device after the SYN
    bool abort;                      // the transport goes away instead
    VelmoraError expected;
  } kCases[] = {
      {"authentication failed", {0xAA04}, false, DaxIAP2::kAuthenticationFailed},
      {"link lost while identifying", {}, true, DAXERR_NOT_CONNECTED},
      {"link lost while waiting for the UUID", {0xAA05, 0x1D02}, true, DaxIAP2::kIdentificationGivenUp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2DeviceRig rig;
    auto created = rig.CreateLater();
      for (uint16_t id : c.messages) rig.device.SendData(1, Iap2ControlMessage(id));
    if (c.abort) {
      if (!c.messages.empty()) {
        ASSERT_TRUE(Eventually([&] { return rig.device.LastTaken() >= 0; }));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rig.transport.Abort();
    }
    ASSERT_EQ(created.wait_for(kDeviceTestWait), std::future_status::ready);
    VelmoraError result = created.get();
    if (c.expected == DAXERR_NOT_CONNECTED) EXPECT_NE(result, DAX_OK);
    else EXPECT_EQ(result, c.expected);
  }
}

TEST(Iap2DeviceCreateTest, EmptyUrlSecondCreateAndRedundantDelete) {
  LogCapture log;
  {
    Iap2DeviceRig rig;
    EXPECT_EQ(rig.Create(""), DAXERR_INVALID_ARG);
    EXPECT_EQ(log.Count("Provided URL is empty"), 1u);
    EXPECT_EQ(rig.iap2.Delete(), DAX_OK);
    EXPECT_EQ(rig.iap2.Delete(), DAX_OK);
    char redundant[64];
    snprintf(redundant, sizeof redundant, "[%p]->Delete() redundant", static_cast<void*>(&rig.iap2));
    EXPECT_EQ(log.Count(redundant), 1u);
  }
  {
    Iap2DeviceRig rig;
    auto created = rig.CreateLater();
      rig.StartUp();
    ASSERT_EQ(created.get(), DAX_OK);
    // The events mutex exists: 12, and the first set-up stays.
    EXPECT_EQ(rig.Create(), DAXERR_OUT_OF_MEMORY);
    EXPECT_EQ(rig.Uuid(), "1234-ABCD");
  }
}

TEST(Iap2DeviceEventsTest, TargetsByKindAndSignals) {
  Iap2DeviceRig rig;
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);

  RecordingSink device_sink, now_playing, query_a, query_b, other, reader;
  const struct {
    const char* url;
    uint32_t id;
    IDaxEventSink* sink;
    VelmoraError expected;
  } kAttach[] = {
      {"iap://dev", 1, &device_sink, DAX_OK},
      {"iap://dev?pid=0", 2, &now_playing, DAXERR_NOT_FOUND},  // 0x5000 not declared: stays registered
      {"iap://dev?pid=1", 7, &query_a, DAX_OK},
      {"iap://dev?pid=1", 8, &query_b, DAX_OK},
      {"iap://dev?pid=5", 3, &other, DAX_OK},
      {"iap://dev?mmlocalereader=1", 4, &reader, DAX_OK},  // not registered
      {"iap://dev", 5, nullptr, DAX_OK},
  };
  for (const auto& a : kAttach) {
    SCOPED_TRACE(a.url);
    EXPECT_EQ(rig.iap2.AttachEvents(a.url, a.id, a.sink), a.expected);
  }
  EXPECT_EQ(rig.iap2.NowPlayingTargetCount(), 1u);

  rig.iap2.SignalUpdate(DaxIAP2Device::kQueryTarget, 21, 9, 0, 0, 8);
  EXPECT_EQ(query_a.Events(), std::vector<std::string>{});
  EXPECT_EQ(query_b.Events(), std::vector<std::string>{"21 9"});
  rig.iap2.SignalUpdate(DaxIAP2Device::kQueryTarget, 21, 10, 0, 0, 0);
  EXPECT_EQ(query_a.Events(), std::vector<std::string>{"21 10"});

  // The device's language reaches kind 1 only.
  rig.device.SendData(1, Iap2ControlMessage(0x4E0A, {{0, DeviceTestText("de")}}));
  ASSERT_TRUE(Eventually([&] { return device_sink.Events().size() == 1; }));
  EXPECT_EQ(device_sink.Events(), std::vector<std::string>{"21 0"});
  EXPECT_TRUE(other.Events().empty());
  EXPECT_TRUE(reader.Events().empty());

  // Detach removes the first entry of a sink; an unknown sink gives 0.
  EXPECT_EQ(rig.iap2.DetachEvents(0, &reader), DAX_OK);
  EXPECT_EQ(rig.iap2.DetachEvents(0, &now_playing), DAXERR_NOT_FOUND);
  EXPECT_EQ(rig.iap2.NowPlayingTargetCount(), 0u);

  // The device error goes to the device core and to kinds 1, 2 and 3.
  rig.transport.Abort();
  ASSERT_TRUE(Eventually([&] { return !rig.core.Lines().empty(); }));
  EXPECT_EQ(rig.core.Lines()[0].substr(0, 6), "error ");
  EXPECT_EQ(device_sink.Events().back().substr(0, 3), "15 ");
  EXPECT_EQ(query_a.Events().back().substr(0, 3), "15 ");
  EXPECT_TRUE(other.Events().empty());
  EXPECT_EQ(rig.iap2.SignalWord() & DaxIAP2Device::kDeviceError, DaxIAP2Device::kDeviceError);

  // Delete tells every sink still registered {15, 30}.
  rig.iap2.Delete();
  EXPECT_EQ(device_sink.Events().back(), "15 30");
  EXPECT_EQ(other.Events(), std::vector<std::string>{"15 30"});
}

// The now-playing rule as its table: every combination of the inputs,
// each case naming the row of the rule it falls under.
TEST(Iap2DeviceNowPlayingTest, DecisionTable) {
  typedef DaxIAP2Device::NowPlayingInputs In;
  for (uint8_t version : {1, 2, 0}) {
    for (int bits = 0; bits < 64; ++bits) {
      In in = {version, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
               static_cast<uint32_t>((bits & 16) ? 2 : 0), (bits & 32) != 0};
      bool quiet = !in.player && in.npp_count == 0;
      // The rule, row by row.
      DaxIAP2Device::NowPlayingActions want = {false, false, false};
      const char* row = "no row";
      if (version == 1) {
        if (in.start && !in.npu_started) row = "v1 start, not started: start when wanted", want.start = !quiet;
        else if (in.start) row = "v1 start, started: none";
        else if (in.npu_started) row = "v1 stop, started: stop when quiet", want.stop = quiet;
      } else if (!in.start && in.npu_started && !in.uid_started) {
        row = "stop, started without uid: stop when quiet", want.stop = quiet;
      } else if (in.start && !in.npu_started) {
        row = "start, not started: start when wanted", want.start = !quiet;
      } else if (in.start) {
        row = "start, started: restart for the queue list", want.restart = !in.uid_started && in.mm_callback;
      } else if (in.uid_started) {
        row = "stop, uid started: stop when quiet, else restart without the client";
        want.stop = quiet;
        want.restart = !quiet && !in.mm_callback;
      }
      DaxIAP2Device::NowPlayingActions got = DaxIAP2Device::DecideNowPlaying(in);
      char what[160];
      snprintf(what, sizeof what,
               "%s (version=%u start=%d npu_started=%d uid_started=%d player=%d npp_count=%u mm_callback=%d)", row,
               version, in.start, in.npu_started, in.uid_started, in.player, in.npp_count, in.mm_callback);
      EXPECT_EQ(got.start, want.start) << what;
      EXPECT_EQ(got.stop, want.stop) << what;
      EXPECT_EQ(got.restart, want.restart) << what;
      EXPECT_LE(got.start + got.stop + got.restart, 1) << what;
    }
  }
}

// The same rule through the device, read from its trace line: a
// now-playing target and a player come and go over a link whose
// file-transfer session has version 1 or 2.
TEST(Iap2DeviceNowPlayingTest, AttachAndDetachFollowTheRule) {
  for (bool version1 : {false, true}) {
    SCOPED_TRACE(version1 ? "version 1" : "version 2");
    Iap2DeviceRig rig;
    rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, 1, 0x5000).U32(DAXMETANAME_IAP_RECV_MSGS, 3, 0x5001);
    if (version1) rig.pool.U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x08);
    auto created = rig.CreateLater();
    rig.StartUp();
    ASSERT_EQ(created.get(), DAX_OK);
    uint8_t version = 0;
    rig.iap2.GetFileTransferSessionVersion(&version);
    ASSERT_EQ(version, version1 ? 1 : 2);
    RecordingSink first, second;
    LogCapture log;
    auto decision = [&]() {
      std::vector<LogCapture::Line> lines = log.Matching("->HandleNowPlayingUpdates(start=");
      log.Clear();
      if (lines.size() != 1) return std::string("lines: ") + std::to_string(lines.size());
      return lines[0].text.substr(lines[0].text.find("HandleNowPlayingUpdates("));
    };
    auto took = [&](uint16_t id) {
      size_t n = 0;
      for (const Bytes& b : rig.device.Taken(1)) n += b.size() >= 6 && b[4] == (id >> 8) && b[5] == (id & 0xFF);
      return n;
    };
    // The first target starts the updates: the device gets 0x5000.
    EXPECT_EQ(rig.iap2.AttachEvents("iap://dev?pid=0", 1, &first), DAX_OK);
    EXPECT_EQ(decision(),
              "HandleNowPlayingUpdates(start=1, npu_started=0, uid_started=0, player=0, npp_count=1, mm_callback=0, "
              "perform=[1,0,0])");
    EXPECT_EQ(rig.iap2.NowPlayingTargetCount(), 1u);
    EXPECT_TRUE(Eventually([&] { return took(0x5000) == 1; }));
    // A second target starts nothing on either version (nothing asked for
    // the queue list).
    EXPECT_EQ(rig.iap2.AttachEvents("iap://dev?pid=0", 2, &second), DAX_OK);
    EXPECT_EQ(decision(),
              "HandleNowPlayingUpdates(start=1, npu_started=1, uid_started=0, player=0, npp_count=2, mm_callback=0, "
              "perform=[0,0,0])");
    EXPECT_EQ(rig.iap2.PlayerAttached(), DAX_OK);
    EXPECT_EQ(decision(),
              "HandleNowPlayingUpdates(start=1, npu_started=1, uid_started=0, player=1, npp_count=2, mm_callback=0, "
              "perform=[0,0,0])");
    EXPECT_EQ(rig.iap2.DetachEvents(0, &second), DAX_OK);
    EXPECT_EQ(decision(),
              "HandleNowPlayingUpdates(start=0, npu_started=1, uid_started=0, player=1, npp_count=1, mm_callback=0, "
              "perform=[0,0,0])");
    // The last target gone while a player is attached: nothing stops.
    EXPECT_EQ(rig.iap2.DetachEvents(0, &first), DAX_OK);
    EXPECT_EQ(decision(),
              "HandleNowPlayingUpdates(start=0, npu_started=1, uid_started=0, player=1, npp_count=0, mm_callback=0, "
              "perform=[0,0,0])");
    // The last user gone: stopped with 0x5002.
    EXPECT_EQ(rig.iap2.PlayerDetached(), DAX_OK);
    EXPECT_EQ(decision(),
              "HandleNowPlayingUpdates(start=0, npu_started=1, uid_started=0, player=0, npp_count=0, mm_callback=0, "
              "perform=[0,1,0])");
    EXPECT_TRUE(Eventually([&] { return took(0x5002) == 1; }));
    EXPECT_EQ(took(0x5000), 1u);
  }
}

// Four front-end threads call operations while the device disconnects (the
// link fails under them); the device core's lock keeps Delete apart from
// them, so they are joined first. Run under ThreadSanitizer as well.
TEST(Iap2DeviceDisconnectTest, FourThreadsCallOperationsWhileTheLinkFails) {
  Iap2DeviceRig rig;
  rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, 1, 0xEA02);
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  RecordingSink sinks[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t bytes[3] = {1, 2, 3};
      while (!stop) {
        switch (t) {
          case 0:
            rig.Name();
            rig.Uuid();
            break;
          case 1:
            rig.iap2.AttachEvents("iap://dev", 1, &sinks[t]);
            rig.iap2.DetachEvents(0, &sinks[t]);
            break;
          case 2:
            rig.iap2.RequestAppLaunch("com.example.app", 0);
            rig.iap2.SendEAPData(7, bytes, sizeof bytes, 0);
            break;
          default: {
            int32_t mode = 0;
            rig.iap2.GetRepeat(&mode);
            rig.iap2.SignalUpdate(DaxIAP2Device::kDeviceTarget, 21, 0, 0, 0, 0);
            uint8_t version = 0;
            rig.iap2.GetFileTransferSessionVersion(&version);
            break;
          }
        }
        ++calls;
      }
    });
  }
  // Let every thread run a while, then pull the plug under them.
  ASSERT_TRUE(Eventually([&] { return calls > 200; }));
  rig.transport.Abort();
  ASSERT_TRUE(Eventually([&] { return (rig.iap2.SignalWord() & DaxIAP2Device::kDeviceError) != 0; }));
  int after = calls;
  ASSERT_TRUE(Eventually([&] { return calls > after + 200; }));  // they go on, answered with errors
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(rig.core.Lines().size(), 1u);
  EXPECT_EQ(rig.iap2.Delete(), DAX_OK);
}

TEST(Iap2DeviceInformationTest, StoredAsTheDeviceSendsThem) {
  LogCapture log;
  Iap2DeviceRig rig;
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);

  // A time-zone parameter of 4 bytes: nothing stored.
  rig.device.SendData(1, Iap2ControlMessage(0x4E0B, {{0, {0, 0, 0, 0, 0, 0, 1, 0}}, {1, {0, 0, 0, 60}}, {2, {60}}}));
  ASSERT_TRUE(Eventually([&] { return log.Count("OnDeviceTimeUpdate: invalid message contents!") == 1; }));
  EXPECT_FALSE(rig.iap2.GetTimeUpdate().valid);
  auto sent = std::chrono::system_clock::now();
  rig.device.SendData(1, Iap2ControlMessage(0x4E0B, {{0, {0, 0, 0, 0, 0, 0, 1, 0}}, {1, {0xFF, 0xC4}}, {2, {60}}}));
  ASSERT_TRUE(Eventually([&] { return rig.iap2.GetTimeUpdate().valid; }));
  DaxIAP2Device::TimeUpdate time = rig.iap2.GetTimeUpdate();
  EXPECT_EQ(time.seconds, 256u);
  EXPECT_EQ(time.zone_offset, -60);
  EXPECT_EQ(time.dst_offset, 60);
  int64_t sent_units = std::chrono::duration_cast<std::chrono::milliseconds>(sent.time_since_epoch()).count() *
                       DAX_TIME_UNITS_PER_MS;
  EXPECT_LT(std::llabs(time.received - sent_units), 50LL * DAX_TIME_UNITS_PER_MS);

  // Transport identifiers: Bluetooth is parameter 0, USB parameter 1; the
  // listener hears (USB, Bluetooth).
  rig.device.SendData(1, Iap2ControlMessage(0x4E0E, {{0, DeviceTestText("AA:BB")}, {1, DeviceTestText("USB1")}}));
  DaxString usb, bt;
  ASSERT_TRUE(Eventually([&] { return rig.iap2.GetTransportIdentifiers(&usb, &bt) == DAX_OK; }));
  EXPECT_STREQ(usb.c_str(), "USB1");
  EXPECT_STREQ(bt.c_str(), "AA:BB");

  rig.device.SendData(1, Iap2ControlMessage(0x4E0D, {{0, {1}}}));
  uint8_t status = 0;
  ASSERT_TRUE(Eventually([&] { return rig.iap2.GetWirelessCarPlayStatus(&status) == DAX_OK; }));
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace dax_iap_test

namespace dax_iap_test {
namespace {

TEST(Iap2DeviceEapTest, SessionRecordsReachTheDeviceCore) {
  Iap2DeviceRig rig;
  rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.example.proto");
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);
  rig.device.SendData(1, Iap2ControlMessage(0xEA00, {{0, {1}}, {1, {0, 7}}}));
  rig.device.SendData(3, {0, 7, 0xAB, 0xCD, 0xEF});
  rig.device.SendData(1, Iap2ControlMessage(0xEA01, {{0, {0, 7}}}));
  ASSERT_TRUE(Eventually([&] { return rig.core.Lines().size() == 3; }));
  EXPECT_EQ(rig.core.Lines(), (std::vector<std::string>{"eap 0 7 0", "eap 1 7 3", "eap 2 7 0"}));
  // Without the status message declared an acceptance sends nothing.
  EXPECT_EQ(rig.iap2.AcceptEAPSession(7), DAX_OK);
  EXPECT_EQ(rig.iap2.RemoveEAPSession(7), DAXERR_NOT_HONOURED);
  EXPECT_EQ(rig.iap2.SendEAPData(7, reinterpret_cast<const uint8_t*>("hi"), 2, 1), DAX_OK);
  EXPECT_EQ(rig.device.Taken(3), (std::vector<Bytes>{{0, 7, 'h', 'i'}}));
}

TEST(Iap2DeviceNavigationTest, DestinationAndRouteGuidanceOperationsReachTheDevice) {
  Iap2DeviceRig rig;
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);
  const uint16_t ids[] = {0x0102};
  EXPECT_EQ(rig.iap2.StartDestinationInformation(1), DAX_OK);
  EXPECT_EQ(rig.iap2.DestinationInformationStatus("Home", 0, 2), DAX_OK);
  EXPECT_EQ(rig.iap2.StopDestinationInformation(), DAX_OK);
  EXPECT_EQ(rig.iap2.StartRouteGuidanceUpdates(1, ids, 1, 0), DAX_OK);
  EXPECT_EQ(rig.iap2.StopRouteGuidanceUpdates(1, ids), DAX_OK);
  EXPECT_EQ(rig.iap2.StartRouteGuidanceUpdates(1, nullptr, 0, 0), DAXERR_INVALID_ARG);
  const Bytes markers = Iap2ControlMessage(0, {{3, {}}});
  const std::vector<Bytes> expected = {
      Iap2ControlMessage(0x10DA, {{0, {}}}),
      Iap2ControlMessage(0x10DD, {{0, DeviceTestText("Home")}, {2, Bytes(markers.begin() + 6, markers.end())}}),
      Iap2ControlMessage(0x10DC), Iap2ControlMessage(0x5200, {{0, {1, 2}}, {1, {}}}),
      Iap2ControlMessage(0x5203, {{0, {1, 2}}})};
  std::vector<Bytes> seen;
  ASSERT_TRUE(Eventually([&] {
    seen.clear();
    for (const Bytes& b : rig.device.Taken(1))
      if (b.size() >= 6 && (b[4] == 0x10 || b[4] == 0x52)) seen.push_back(b);
    return seen.size() >= expected.size();
  }));
  EXPECT_EQ(seen, expected);
}

/// A media-library client that records what reaches it as text.
class RecordingLibraryClient : public IDaxIAPMediaLibraryAccess {
 public:
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* info) override {
    const VelmoraIAPMediaLibraryInformation& i = *info->get();
    return Note("info " + std::string(i.Name.Value) + " " + i.UniqueIdentifier.Value + " " +
                std::to_string(i.Type.Value));
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) override {
    const MediaLibraryUpdateInfo& u = *update->get();
    return Note(std::string("update ") + (u.MediaLibraryRevision.Present ? u.MediaLibraryRevision.Value : "-"));
  }
  VelmoraError OnGetMediaItem(uint64_t, IDaxIAPMediaItemList*) override { return DAX_OK; }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest, IDaxIAPMediaItemList*, uint64_t*) override {
    return DAX_OK;
  }
  VelmoraError OnOnArtwork(uint64_t, IDaxBlob*, const VelmoraIAPOptionalU32*) override { return DAX_OK; }
  VelmoraError OnOnStatus(uint32_t) override { return DAX_OK; }
  VelmoraError OnStopWatching(uint32_t) override { return DAX_OK; }
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard;
  }

 private:
  VelmoraError Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heard.push_back(line);
    return DAX_OK;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_heard;
};

Bytes LibraryTestInformation() {
  auto group = [](const char* name, const char* id, uint8_t type) {
    Bytes g = Iap2ControlMessage(0, {{0, DeviceTestText(name)}, {1, DeviceTestText(id)}, {2, {type}}});
    return Bytes(g.begin() + 6, g.end());
  };
  return Iap2ControlMessage(0x4C01, {{0, group("iPhone", "LOCAL-1", 0)}, {0, group("Radio", "R-2", 2)}});
}

bool DeviceTookMessage(Iap2DeviceRig& rig, uint16_t id) {
  return Eventually([&] {
    for (const Bytes& b : rig.device.Taken(1))
      if (b.size() >= 6 && b[4] == (id >> 8) && b[5] == (id & 0xFF)) return true;
    return false;
  });
}
size_t DeviceCountMessage(Iap2DeviceRig& rig, uint16_t id) {
  size_t n = 0;
  for (const Bytes& b : rig.device.Taken(1)) n += b.size() >= 6 && b[4] == (id >> 8) && b[5] == (id & 0xFF);
  return n;
}

// A device whose identification does not ask for UUID updates: the start-up
// starts media-library information itself, the local library's identifier
// becomes the UUID and completes the open; a client attaching later hears
// the stored announcements and no second start goes to the device.
TEST(Iap2DeviceLibraryTest, WithoutUuidUpdatesTheLocalLibraryOpensTheDevice) {
  Iap2DeviceRig rig(3, false);
  auto created = rig.CreateLater();
  rig.StartUp("Fake iPhone", nullptr);
  ASSERT_TRUE(DeviceTookMessage(rig, 0x4C00));
  EXPECT_EQ(created.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  rig.device.SendData(1, LibraryTestInformation());
  ASSERT_EQ(created.get(), DAX_OK);
  EXPECT_EQ(rig.Uuid(), "LOCAL-1");
  // The open completes with the local library; the second follows.
  EXPECT_TRUE(Eventually([&] { return rig.iap2.LibraryCount() == 2; }));

  RecordingLibraryClient client, second;
  EXPECT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  EXPECT_EQ(client.Heard(), (std::vector<std::string>{"info iPhone LOCAL-1 0", "info Radio R-2 2"}));
  EXPECT_EQ(rig.iap2.StartMediaLibraryInformation(&second, 3), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(rig.iap2.StartMediaLibraryInformation(nullptr, 3), DAXERR_INVALID_ARG);
  EXPECT_TRUE(second.Heard().empty());
  EXPECT_EQ(DeviceCountMessage(rig, 0x4C00), 1u);

  // Updates reach the client in the device's order.
  rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, DeviceTestText("LOCAL-1")}, {1, DeviceTestText("7")}}));
  ASSERT_TRUE(Eventually([&] { return client.Heard().size() == 3; }));
  EXPECT_EQ(client.Heard().back(), "update 7");
}

// Browsing becomes ready when the client reports the local library complete:
// code 21 to the device and now-playing targets once; other libraries,
// other progress and a second 100 change nothing.
TEST(Iap2DeviceLibraryTest, ProgressOfTheLocalLibraryMakesBrowsingReadyOnce) {
  Iap2DeviceRig rig;
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);
  EXPECT_EQ(rig.iap2.SetMediaLibraryProgress("LOCAL-1", 100), DAXERR_NOT_CONNECTED);  // no client
  RecordingLibraryClient client;
  ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  ASSERT_TRUE(DeviceTookMessage(rig, 0x4C00));
  rig.device.SendData(1, LibraryTestInformation());
  ASSERT_TRUE(Eventually([&] { return client.Heard().size() == 2; }));
  RecordingSink device_target;
  ASSERT_EQ(rig.iap2.AttachEvents("iap://phone", 1, &device_target), DAX_OK);
  const struct {
    const char* uid;
    uint32_t percent;
    VelmoraError result;
    bool ready;
    size_t events;
  } kSteps[] = {
      {nullptr, 100, DAXERR_INVALID_ARG, false, 0}, {"LOCAL-1", 101, DAXERR_INVALID_ARG, false, 0},
      {"LOCAL-1", 99, DAX_OK, false, 0},           {"R-2", 100, DAX_OK, false, 0},
      {"LOCAL-1", 100, DAX_OK, true, 1},           {"LOCAL-1", 100, DAX_OK, true, 1},
  };
  for (const auto& step : kSteps) {
    EXPECT_EQ(rig.iap2.SetMediaLibraryProgress(step.uid, step.percent), step.result)
        << (step.uid ? step.uid : "null") << " " << step.percent;
    EXPECT_EQ(rig.iap2.BrowsingReady(), step.ready) << step.percent;
    EXPECT_EQ(device_target.Events().size(), step.events) << step.percent;
  }
  EXPECT_EQ(device_target.Events(), std::vector<std::string>{"21 0"});
  // A query update reaches the query targets only.
  EXPECT_EQ(rig.iap2.SignalMediaLibraryQueryUpdate(5), DAX_OK);
  EXPECT_EQ(device_target.Events().size(), 1u);

  // Stopping the information detaches the client and tells the device.
  EXPECT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
  ASSERT_TRUE(DeviceTookMessage(rig, 0x4C02));
  EXPECT_EQ(rig.iap2.StopMediaLibraryInformation(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 0), DAX_OK);  // attaches again
  EXPECT_EQ(rig.iap2.DetachEvents(0, &device_target), DAX_OK);
}

// A library that cannot be kept (each allocation of its announcement
// failing in turn) answers 12 and the client hears nothing of it, so that
// it never asks for a library the device does not know.
TEST(Iap2DeviceLibraryTest, ALibraryThatCannotBeKeptIsNotAnnounced) {
  Iap2DeviceRig rig;
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);
  RecordingLibraryClient client;
  ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  uint64_t allocations = 0;
  {
    CountingWindow window;
    ASSERT_EQ(rig.iap2.OnMediaLibraryInformation("iPhone", "LOCAL-1", 0), DAX_OK);
    allocations = window.Count();
  }
  ASSERT_GT(allocations, 0u);
  for (uint64_t k = 1; k <= allocations + 2; ++k) {
    // A fresh table each round, so that its growth is among the allocations.
    ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
    ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
    size_t heard = client.Heard().size();
    VelmoraError result;
    uint64_t failed;
    {
      CountingWindow window(k);
      result = rig.iap2.OnMediaLibraryInformation("Radio", "R-2", 2);
      failed = window.Failed();
    }
    if (failed) {
      EXPECT_EQ(result, DAXERR_OUT_OF_MEMORY) << k;
      EXPECT_EQ(client.Heard().size(), heard) << k;
      EXPECT_EQ(rig.iap2.LibraryCount(), 0u) << k;
    } else {
      EXPECT_EQ(result, DAX_OK) << k;
      EXPECT_EQ(rig.iap2.LibraryCount(), 1u) << k;
    }
  }
}

/// The device open with a client attached and both libraries announced;
/// the file-transfer session of version 2, or 1 with version1.
struct LibraryDeviceRig : Iap2DeviceRig {
  explicit LibraryDeviceRig(bool version1 = false) {
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 3, 0x4C04);
    if (version1) pool.U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x08);
    auto made = CreateLater();
    StartUp();
    created = made.get();
    if (created) return;
    created = iap2.StartMediaLibraryInformation(&client, 3);
    // The start goes out without waiting: the tests count the messages
    // after it, so it must have reached the device first.
    Eventually([&] {
      for (const Bytes& b : device.Taken(1))
        if (b.size() >= 6 && b[4] == 0x4C && b[5] == 0x00) return true;
      return false;
    });
    device.SendData(1, LibraryTestInformation());
    Eventually([&] { return client.Heard().size() == 2; });
  }
  /// The control messages the device took since the last call, once
  /// `expected` of them arrived (30 s at most).
  std::vector<Bytes> NewMessages(size_t expected = 1) {
    if (expected) Eventually([&] { return device.Taken(1).size() >= seen + expected; });
    std::vector<Bytes> all = device.Taken(1);
    std::vector<Bytes> fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return fresh;
  }
  RecordingLibraryClient client;
  VelmoraError created;
  size_t seen = 0;
};

Bytes LibraryTestEmpty(std::initializer_list<uint16_t> ids) {
  std::vector<Iap2Param> params;
  for (uint16_t id : ids) params.push_back({id, {}});
  Bytes g = Iap2ControlMessage(0, params);
  return Bytes(g.begin() + 6, g.end());
}

TEST(Iap2DeviceLibraryTest, UpdatesStartStopPauseAndResumeFromTheLastRevision) {
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.NewMessages(0);
  // Items: bits 0, 1, 25 and 27 asked (bit 30 is no property); playlists:
  // bit 7 without content properties is dropped.
  VelmoraIAPMediaLibraryUpdateArguments args = {nullptr, (1ull << 0) | (1ull << 1) | (1ull << 25) | (1ull << 27) |
                                                              (1ull << 30),
                                                0x20 | 0x80 | 0x02, 0};
  EXPECT_EQ(rig.iap2.StartMediaLibraryUpdates("NOPE", &args), DAXERR_INVALID_ARG);
  EXPECT_EQ(rig.iap2.StartMediaLibraryUpdates("LOCAL-1", &args), DAX_OK);
  const Bytes kStart = Iap2ControlMessage(0x4C03, {{0, DeviceTestText("LOCAL-1")},
                                                   {2, LibraryTestEmpty({0, 1, 25, 27})},
                                                   {3, LibraryTestEmpty({0, 1, 5})},
                                                   {4, {}},
                                                   {5, {}},
                                                   {6, {}}});
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{kStart});
  EXPECT_EQ(rig.iap2.StartMediaLibraryUpdates("LOCAL-1", &args), DAXERR_NOT_AVAILABLE);  // already started
  // An update carries revision 9: a resume starts from there.
  rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, DeviceTestText("LOCAL-1")}, {1, DeviceTestText("9")}}));
  ASSERT_TRUE(Eventually([&] { return rig.client.Heard().size() == 3; }));

  EXPECT_EQ(rig.iap2.SetMediaLibraryStatus(2), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(0x4C05, {{0, DeviceTestText("LOCAL-1")}})});
  EXPECT_EQ(rig.iap2.SetMediaLibraryStatus(0), DAX_OK);
  const Bytes kResume = Iap2ControlMessage(0x4C03, {{0, DeviceTestText("LOCAL-1")},
                                                    {1, DeviceTestText("9")},
                                                    {2, LibraryTestEmpty({0, 1, 25, 27})},
                                                    {3, LibraryTestEmpty({0, 1, 5})},
                                                    {4, {}},
                                                    {5, {}},
                                                    {6, {}}});
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{kResume});
  EXPECT_EQ(rig.iap2.SetMediaLibraryStatus(1), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(0x4C02)});
  EXPECT_EQ(rig.iap2.SetMediaLibraryStatus(0), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(0x4C00)});

  // Stopping: the local library is no longer browsable.
  ASSERT_EQ(rig.iap2.SetMediaLibraryProgress("LOCAL-1", 100), DAX_OK);
  EXPECT_TRUE(rig.iap2.BrowsingReady());
  EXPECT_EQ(rig.iap2.StopMediaLibraryUpdates("NOPE"), DAXERR_INVALID_ARG);
  EXPECT_EQ(rig.iap2.StopMediaLibraryUpdates("R-2"), DAXERR_NOT_AVAILABLE);  // never started
  EXPECT_EQ(rig.iap2.StopMediaLibraryUpdates("LOCAL-1"), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(0x4C05, {{0, DeviceTestText("LOCAL-1")}})});
  EXPECT_FALSE(rig.iap2.BrowsingReady());
}

TEST(Iap2DeviceLibraryTest, ContentListsNeedFileTransferVersionTwo) {
  VelmoraIAPMediaLibraryUpdateArguments args = {"3", 1, 0x80, 0x3};
  {
    LibraryDeviceRig rig(true);
    ASSERT_EQ(rig.created, DAX_OK);
    EXPECT_EQ(rig.iap2.StartMediaLibraryUpdates("LOCAL-1", &args), DAXERR_NOT_AVAILABLE);
  }
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.NewMessages(0);
  EXPECT_EQ(rig.iap2.StartMediaLibraryUpdates("LOCAL-1", &args), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(0x4C03, {{0, DeviceTestText("LOCAL-1")},
                                                                             {1, DeviceTestText("3")},
                                                                             {2, LibraryTestEmpty({0})},
                                                                             {3, LibraryTestEmpty({0, 7})},
                                                                             {4, {}},
                                                                             {5, {}},
                                                                             {6, {}},
                                                                             {7, LibraryTestEmpty({0, 1})}})});
}

TEST(Iap2DeviceLibraryTest, PlayCommandsTable) {
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.NewMessages(0);
  auto big = [](uint64_t v, int n) {
    Bytes out;
    for (int shift = (n - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
  };
  const uint64_t kUids[3] = {1, 2, 3};
  const struct {
    const char* name;
    VelmoraIAPPlayMediaLibraryCommand command;
    VelmoraError result;
    std::vector<Bytes> sent;
  } kCases[] = {
      {"playlist from an index", {1, true, 4, false, 0, true, 0x77, 0, nullptr}, DAX_OK,
       {Iap2ControlMessage(0x4C08, {{0, big(0x77, 8)}, {1, {0}}, {2, big(4, 4)}, {3, DeviceTestText("LOCAL-1")}})}},
      {"playlist with neither: from the start", {1, false, 0, false, 0, true, 0x77, 0, nullptr}, DAX_OK,
       {Iap2ControlMessage(0x4C08, {{0, big(0x77, 8)}, {1, {0}}, {3, DeviceTestText("LOCAL-1")}})}},
      {"playlist with both", {1, true, 4, true, 9, true, 0x77, 0, nullptr}, DAXERR_INVALID_ARG, {}},
      {"playlist without collection", {1, false, 0, false, 0, false, 0, 0, nullptr}, DAXERR_INVALID_ARG, {}},
      {"album (command 3): type 2 from an item", {3, false, 0, true, 9, true, 0x55, 0, nullptr}, DAX_OK,
       {Iap2ControlMessage(0x4C08, {{0, big(0x55, 8)},
                                    {1, {2}},
                                    {2, big(0, 4)},
                                    {3, DeviceTestText("LOCAL-1")},
                                    {4, big(9, 8)}})}},
      {"album with a start index", {3, true, 1, false, 0, true, 0x55, 0, nullptr}, DAXERR_INVALID_ARG, {}},
      {"all songs (command 7)", {7, false, 0, false, 0, false, 0, 0, nullptr}, DAX_OK,
       {Iap2ControlMessage(0x4C09, {{0, DeviceTestText("LOCAL-1")}, {1, {}}})}},
      {"items without identifiers", {0, false, 0, false, 0, false, 0, 0, nullptr}, DAXERR_INVALID_ARG, {}},
      // The selection of items comes with the playback operations.
      {"three items", {0, false, 0, false, 0, false, 0, 3, kUids}, DAXERR_NOT_IMPLEMENTED, {}},
      {"an unknown command", {9, false, 0, false, 0, false, 0, 0, nullptr}, DAXERR_INVALID_REQUEST, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(rig.iap2.SendPlayMediaLibraryCommand("LOCAL-1", &c.command), c.result) << c.name;
    EXPECT_EQ(rig.NewMessages(c.sent.size()), c.sent) << c.name;
  }
}

}  // namespace
}  // namespace dax_iap_test

// The iAP2 device object over its engine and link against a scripted Apple
// device: the start-up Create waits for (identification, authentication,
// the name and the UUID), its failures, Delete, the event targets and the
// device information it keeps and signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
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
#include "recording_track.h"
#include "transport/DaxIAPAudioReader.h"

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
    DaxIAPComponents components = {&transport, audio_reader, nullptr};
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
  DaxIAPAudioReader* audio_reader = nullptr;  ///< the tracks' reader, when a test gives one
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
  // The core hears it first, the sinks after: wait for the last of them.
  rig.transport.Abort();
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> events = query_a.Events();
    return !rig.core.Lines().empty() && !events.empty() && events.back().substr(0, 3) == "15 ";
  }));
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
  // The error bit is set before the link's thread takes the events lock to
  // tell the core, and the threads here contend for that lock: wait for both.
  ASSERT_TRUE(Eventually([&] {
    return (rig.iap2.SignalWord() & DaxIAP2Device::kDeviceError) != 0 && !rig.core.Lines().empty();
  }));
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

TEST(Iap2DevicePowerTest, StartPowerUpdatesAsksForTheValuesTheRecordNames) {
  Iap2DeviceRig rig;
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);
  EXPECT_EQ(rig.iap2.StartPowerUpdates(nullptr), DAXERR_INVALID_ARG) << "no record";
  // Only the presence flags count: the values beside them are not sent.
  VelmoraIAPPowerUpdateAttributes some = {};
  some.hasValue0 = 1, some.value0 = 500;
  some.hasValue3 = 1;
  some.hasValue5 = 1, some.value5 = 80;
  VelmoraIAPPowerUpdateAttributes all = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
  VelmoraIAPPowerUpdateAttributes none = {};
  EXPECT_EQ(rig.iap2.StartPowerUpdates(&some), DAX_OK);
  EXPECT_EQ(rig.iap2.StartPowerUpdates(&all), DAX_OK);
  EXPECT_EQ(rig.iap2.StartPowerUpdates(&none), DAX_OK);
  EXPECT_EQ(rig.iap2.StopPowerUpdates(1), DAX_OK);
  // The close's stop is posted; the wait then sees it acknowledged.
  EXPECT_EQ(rig.iap2.StopPowerUpdates(0), DAX_OK);
  EXPECT_EQ(rig.iap2.WaitUntilAcknowledged(30000), DAX_OK);
  const std::vector<Bytes> expected = {
      Iap2ControlMessage(0xAE00, {{0, {}}, {4, {}}, {6, {}}}),
      Iap2ControlMessage(0xAE00, {{0, {}}, {1, {}}, {2, {}}, {4, {}}, {5, {}}, {6, {}}}),
      Iap2ControlMessage(0xAE00), Iap2ControlMessage(0xAE02), Iap2ControlMessage(0xAE02)};
  std::vector<Bytes> seen;
  for (const Bytes& b : rig.device.Taken(1))
    if (b.size() >= 6 && b[4] == 0xAE && b[5] != 0x03) seen.push_back(b);
  EXPECT_EQ(seen, expected) << "the initial power-source update (0xAE03) aside";
  rig.transport.Abort();
  EXPECT_TRUE(Eventually([&] { return rig.iap2.WaitUntilAcknowledged(0) == DAXERR_NOT_CONNECTED; }))
      << "once the link has failed, the wait answers its status";
}

// The close's stops on a lossy link: the first transmission of a stop is
// lost, and so is the device's acknowledgement of its first resend. The
// close's bound must outlast the second resend, which the device takes.
TEST(Iap2DevicePowerTest, TheClosesBoundOutlastsALostStopAndALostAcknowledgement) {
  Iap2DeviceRig rig;
  auto device_reply = rig.wire->reply;
  auto stops_seen = std::make_shared<std::atomic<int>>(0);
  rig.wire->reply = [device_reply, stops_seen](const Bytes& bytes, int n) {
    Iap2Wire p;
    bool stop = Iap2Wire::Decode(bytes, &p) && p.payload.size() >= 6 && p.payload[4] == 0xAE && p.payload[5] == 0x02;
    int seen = stop ? ++*stops_seen : 0;
    if (seen == 1) return std::vector<Bytes>();  // lost on its way to the device
    std::vector<Bytes> answers = device_reply(bytes, n);
    if (seen == 2) answers.clear();  // taken, but its acknowledgement is lost
    return answers;
  };
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);
  ASSERT_EQ(rig.iap2.StopPowerUpdates(0), DAX_OK);
  EXPECT_EQ(rig.iap2.AcknowledgementBoundMs(2), 6000u) << "the negotiated 2 s time-out for the send and two resends";
  EXPECT_EQ(rig.iap2.AcknowledgementBoundMs(40), 62000u) << "resends capped at the device's 30";
  EXPECT_EQ(rig.iap2.WaitUntilAcknowledged(rig.iap2.AcknowledgementBoundMs(2)), DAX_OK);
  EXPECT_EQ(stops_seen->load(), 3) << "sent, resent, resent again";
  std::vector<Bytes> stops;
  for (const Bytes& b : rig.device.Taken(1))
    if (b.size() >= 6 && b[4] == 0xAE && b[5] == 0x02) stops.push_back(b);
  EXPECT_EQ(stops.size(), 1u) << "the device took the stop once";
}

TEST(Iap2DeviceBluetoothTest, ComponentInformationNamesOnlyTheIdentificationsBluetoothComponents) {
  Iap2DeviceRig rig;  // over Wi-Fi: a Bluetooth component needs its address
  auto created = rig.CreateLater();
  rig.StartUp();
  ASSERT_EQ(created.get(), DAX_OK);
  // The engine reads the identification's components when it is asked.
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1);
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 2);
  rig.pool.pool->AddUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, 2, 0x001BDC0FAA02ull);
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 3, 2);  // no address
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 5, 2);
  rig.pool.pool->AddUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, 5, 0x001BDC0FAA05ull);
  auto entry = [](uint16_t id, bool enabled) {
    VelmoraIAPBluetoothComponentInformation e = {};
    e.ComponentIdentifier = id;
    e.ProfilesPresent = enabled ? 1 : 0;
    e.ProfileMask = enabled ? 0x4A : 0;  // not on the wire
    return e;
  };
  auto group = [](uint16_t id, uint8_t enabled) {
    Bytes g = Iap2ControlMessage(0, {{0, {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}}, {1, {enabled}}});
    return Bytes(g.begin() + 6, g.end());
  };
  const struct {
    const char* name;
    std::vector<VelmoraIAPBluetoothComponentInformation> entries;
    VelmoraError result;
    std::vector<Bytes> sent;  // empty: nothing sent
    size_t no_mac_lines;
  } kCases[] = {
      {"no entries: the bare message", {}, DAX_OK, {Iap2ControlMessage(0x4E01)}, 0},
      {"one enabled", {entry(2, true)}, DAX_OK, {Iap2ControlMessage(0x4E01, {{0, group(2, 1)}})}, 0},
      {"two in order", {entry(5, false), entry(2, true)}, DAX_OK,
       {Iap2ControlMessage(0x4E01, {{0, group(5, 0)}, {0, group(2, 1)}})}, 0},
      {"a USB component", {entry(2, true), entry(1, true)}, DAXERR_INVALID_ARG, {}, 0},
      {"no component at the index", {entry(4, true)}, DAXERR_INVALID_ARG, {}, 0},
      {"a Bluetooth component without its address", {entry(3, true)}, DAXERR_INVALID_ARG, {}, 1},
  };
  auto taken = [&rig] {
    std::vector<Bytes> sent;
    for (const Bytes& b : rig.device.Taken(1))
      if (b.size() >= 6 && b[4] == 0x4E && b[5] == 0x01) sent.push_back(b);
    return sent;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t before = taken().size();
    LogCapture log;
    EXPECT_EQ(rig.iap2.BluetoothComponentInformation(static_cast<uint32_t>(c.entries.size()),
                                                     c.entries.empty() ? nullptr : c.entries.data()),
              c.result);
    EXPECT_EQ(log.Count("->BluetoothComponentInformation: no mac in bt component information with id: 3"),
              c.no_mac_lines);
    // A synchronous send: acknowledged, so the device has it now.
    std::vector<Bytes> sent = taken();
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()), c.sent);
  }
  EXPECT_EQ(rig.iap2.BluetoothComponentInformation(1, nullptr), DAXERR_INVALID_ARG) << "a count without entries";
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

 protected:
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
      {"three items, big-endian, from the start", {0, false, 0, false, 0, false, 0, 3, kUids}, DAX_OK,
       {Iap2ControlMessage(0x4C07, {{0, [&] {
                                       Bytes ids;
                                       for (uint64_t v : kUids) {
                                         Bytes b = big(v, 8);
                                         ids.insert(ids.end(), b.begin(), b.end());
                                       }
                                       return ids;
                                     }()},
                                    {1, big(0, 4)},
                                    {2, DeviceTestText("LOCAL-1")}})}},
      {"three items from index 2", {0, true, 2, false, 0, false, 0, 1, kUids}, DAX_OK,
       {Iap2ControlMessage(0x4C07, {{0, big(1, 8)}, {1, big(2, 4)}, {2, DeviceTestText("LOCAL-1")}})}},
      {"an unknown command", {9, false, 0, false, 0, false, 0, 0, nullptr}, DAXERR_INVALID_REQUEST, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(rig.iap2.SendPlayMediaLibraryCommand("LOCAL-1", &c.command), c.result) << c.name;
    EXPECT_EQ(rig.NewMessages(c.sent.size()), c.sent) << c.name;
  }
}

// ---- now playing kept by the device ----

/// An event sink that records every event as "code p1 p3".
class NowPlayingEventSink : public IDaxEventSink {
 public:
  int32_t AddRef() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  int32_t Release() override { return 1; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::to_string(event.code) + " " + std::to_string(event.param[0]) + " " +
                       std::to_string(event.param[2]));
    return DAX_OK;
  }
  /// The events since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    out.swap(m_events);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

/// A media-library client that keeps the artwork it is handed.
class ArtworkLibraryClient : public RecordingLibraryClient {
 public:
  VelmoraError OnOnArtwork(uint64_t uid, IDaxBlob* artwork, const VelmoraIAPOptionalU32* duration) override {
    std::lock_guard<std::mutex> lock(m_art_mutex);
    std::string line = "artwork " + std::to_string(uid) + " ";
    line += artwork ? std::to_string(artwork->GetSize()) : std::string("null");
    if (artwork && artwork->GetSize()) {
      const uint8_t* b = static_cast<const uint8_t*>(artwork->GetData());
      line += " " + std::to_string(b[0]) + ".." + std::to_string(b[artwork->GetSize() - 1]);
    }
    line += duration && duration->Present ? " " + std::to_string(duration->Value) : std::string(" -");
    m_art.push_back(line);
    return DAX_OK;
  }
  std::vector<std::string> TakeArtwork() {
    std::lock_guard<std::mutex> lock(m_art_mutex);
    std::vector<std::string> out;
    out.swap(m_art);
    return out;
  }

 private:
  std::mutex m_art_mutex;
  std::vector<std::string> m_art;
};

/// A finished transfer as the routing hands it on: its file type, UID and
/// duration from the set-up, and the bytes it holds.
class HeldTransfer : public DaxIAP2FileTransfer {
 public:
  HeldTransfer(uint32_t type, const Bytes& bytes, uint64_t uid = 0, uint32_t duration = 0) : m_bytes(bytes) {
    if (type == kFileTypeCoverArt) Init_Coverart(200, uid, duration, nullptr);
    else Init_Playlist(200, type, uid, nullptr);
  }
  const uint8_t* GetData() override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
  uint32_t GetLength() override { return static_cast<uint32_t>(m_bytes.size()); }

 private:
  Bytes m_bytes;
};

/// The track pool as "key=value" texts in key order: t text, u 32-bit, U
/// 64-bit, b binary (its size).
std::map<std::string, std::string> TrackPoolEntries(IDaxPool* pool) {
  std::map<std::string, std::string> out;
  uint32_t count = 0;
  pool->GetItemCount(&count);
  for (uint32_t i = 1; i <= count; ++i) {
    DaxString name;
    uint32_t stamp = 0, index = 0, type = 0;
    if (pool->GetItem(i, &name, &stamp, &index, &type) != DAX_OK) continue;
    std::string value;
    if (type == DAX_POOL_STRING) {
      DaxString text;
      pool->GetString(name.c_str(), 0, index, &text);
      value = std::string("t:") + text.c_str();
    } else if (type == DAX_POOL_UINT32) {
      uint32_t v = 0;
      pool->GetUint32(name.c_str(), 0, index, &v);
      value = "u:" + std::to_string(v);
    } else if (type == DAX_POOL_UINT64) {
      uint64_t v = 0;
      pool->GetUint64(name.c_str(), 0, index, &v);
      value = "U:" + std::to_string(v);
    } else {
      IDaxBlob* blob = nullptr;
      pool->GetData(name.c_str(), 0, index, &blob);
      value = "b:" + std::to_string(blob ? blob->GetSize() : 0);
      if (blob) blob->Release();
    }
    out[name.c_str()] = value;
  }
  return out;
}

uint32_t TrackPoolFlags(IDaxPool* pool) {
  uint32_t flags = 0;
  pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &flags);
  return flags;
}

/// The device open with the tracks' audio reader and a recording track,
/// now playing declared, the library client attached and the libraries
/// announced.
struct NowPlayingDeviceRig : Iap2DeviceRig {
  NowPlayingDeviceRig() : reader(&transport) {
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 3, 0x4C04);
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 4, 0x5001);
    pool.U32(DAXMETANAME_IAP_SEND_MSGS, 0, 0x5000);
    uint32_t count = 0;
    created = reader.Create(0);
    if (!created) created = reader.Attach(&track, &count);
    if (created) return;
    audio_reader = &reader;
    auto made = CreateLater();
    StartUp();
    created = made.get();
    if (!created) created = iap2.StartMediaLibraryInformation(&client, 3);
    if (created) return;
    DeviceTookMessage(*this, 0x4C00);
    device.SendData(1, LibraryTestInformation());
    Eventually([&] { return client.Heard().size() == 2; });
    created = iap2.AttachEvents("iap://phone?pid=0", 2, &now_playing);
    if (!created) created = iap2.AttachEvents("iap://phone", 1, &container);
  }
  ~NowPlayingDeviceRig() {
    // The engine's threads end before the reader goes.
    Stop();
    reader.Delete();
  }
  /// Pools handed to the tracks so far.
  size_t PoolsWritten() { return track.Of(RecordingTrack::kPool).size(); }
  DaxIAPPlayStatus Status(uint8_t queue_list, uint64_t radio_playlist, uint8_t radio_ad, int32_t index = 0,
                          uint32_t count = 3) {
    DaxIAPPlayStatus status;
    DaxIAPPlayStatusInit(&status);
    status.now_playing_index = index;
    status.now_playing_count = count;
    status.reserved1[0] = queue_list;
    memcpy(&status.reserved1[1], &radio_playlist, sizeof radio_playlist);
    status.reserved1[9] = radio_ad;
    return status;
  }

  DaxIAPAudioReader reader;
  RecordingTrack track;
  ArtworkLibraryClient client;
  NowPlayingEventSink now_playing, container;
  VelmoraError created;
};

/// A media item view with the attributes a row gives.
struct TrackRow {
  const char* name;
  std::function<void(VelmoraIAPMediaItemView&)> fill;
  uint64_t mask;
  int32_t artwork;
  std::map<std::string, std::string> expected;  ///< the whole pool afterwards
};

// The track metapool follows the item: each attribute it carries added,
// each it lacks removed, the flag word always the item's, the image
// removed only when new artwork is announced.
TEST(Iap2DeviceNowPlayingStateTest, TrackMetapoolKeysFollowTheItem) {
  NowPlayingDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  IDaxPool* pool = rig.iap2.TrackPool();
  ASSERT_NE(pool, nullptr);
  const TrackRow kRows[] = {
      {"every attribute",
       [](VelmoraIAPMediaItemView& v) {
         v.PersistentIdentifier = {1, 11};
         v.Title = {1, "So What"};
         v.Artist = {1, "Miles Davis"};
         v.AlbumTitle = {1, "Kind of Blue"};
         v.AlbumArtist = {1, "Miles Davis Sextet"};
         v.Genre = {1, "Jazz"};
         v.Composer = {1, "Davis"};
         v.PlaybackDurationInMilliseconds = {1, 545000};
         v.AlbumTrackNumber = {1, 1};
         v.AlbumDiscNumber = {1, 2};
         v.ChapterCount = {1, 4};
       },
       (1ull << 0) | (1ull << 1) | (1ull << 4) | (1ull << 6) | (1ull << 7) | (1ull << 9) | (1ull << 12) |
           (1ull << 14) | (1ull << 16) | (1ull << 18) | (1ull << 27),
       -1,
       {{DAXMETANAME_TITLE, "t:So What"},
        {DAXMETANAME_ARTIST, "t:Miles Davis"},
        {DAXMETANAME_ALBUM, "t:Kind of Blue"},
        {DAXMETANAME_ALBUM_ARTIST, "t:Miles Davis Sextet"},
        {DAXMETANAME_GENRE, "t:Jazz"},
        {DAXMETANAME_COMPOSER, "t:Davis"},
        {DAXMETANAME_DURATION, "u:545000"},
        {DAXMETANAME_TRACK_NUMBER, "u:1"},
        {DAXMETANAME_DISC_NUMBER, "u:2"},
        {DAXMETANAME_VFS_IAP_UID, "U:11"},
        {DAXMETANAME_VFS_IAP_FLAGS, "u:64"},  // the item's chapters bit
        {DAXMETANAME_VFS_IAP2_CHAPTERCOUNT, "u:4"}}},
      {"a title alone: every other key removed",
       [](VelmoraIAPMediaItemView& v) { v.Title = {1, "Intro"}; }, 1ull << 1, -1,
       {{DAXMETANAME_TITLE, "t:Intro"}, {DAXMETANAME_VFS_IAP_FLAGS, "u:0"}}},
  };
  for (const auto& row : kRows) {
    VelmoraIAPMediaItemView view;
    memset(&view, 0, sizeof view);
    row.fill(view);
    VelmoraIAPMediaItem item;
    ASSERT_EQ(item.Store(view, row.mask), DAX_OK) << row.name;
    EXPECT_EQ(rig.iap2.OnNowPlayingMediaItem(&item, row.artwork), DAX_OK) << row.name;
    EXPECT_EQ(TrackPoolEntries(pool), row.expected) << row.name;
  }

  // An image in the pool stays with an item that announces no artwork and
  // goes when one announces artwork (transfer 255 is a transfer like any).
  ASSERT_EQ(pool->AddData(DAXMETANAME_IMAGE, 0, "JPEG", 4), DAX_OK);
  VelmoraIAPMediaItemView view;
  memset(&view, 0, sizeof view);
  view.Title = {1, "Intro"};
  VelmoraIAPMediaItem item;
  ASSERT_EQ(item.Store(view, 1ull << 1), DAX_OK);
  EXPECT_EQ(rig.iap2.OnNowPlayingMediaItem(&item, -1), DAX_OK);
  EXPECT_EQ(TrackPoolEntries(pool).count(DAXMETANAME_IMAGE), 1u);
  EXPECT_EQ(rig.iap2.OnNowPlayingMediaItem(&item, 255), DAX_OK);
  EXPECT_EQ(TrackPoolEntries(pool).count(DAXMETANAME_IMAGE), 0u);
}

// The flag word through the radio, advertisement and queue-list sequences,
// step by step: the bits after each status, the queue and its generation,
// and the events the now-playing targets hear.
TEST(Iap2DeviceNowPlayingStateTest, FlagWordThroughRadioAdvertisementAndQueueList) {
  NowPlayingDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  IDaxPool* pool = rig.iap2.TrackPool();
  rig.now_playing.Take();
  const Bytes kTwoUids = {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 8};
  const struct {
    const char* name;
    std::function<void(NowPlayingDeviceRig&)> step;
    uint32_t flags;
    std::vector<uint64_t> uids;
    uint32_t generation;
    std::vector<std::string> events;
  } kSteps[] = {
      {"a plain status", [](NowPlayingDeviceRig& r) { auto s = r.Status(0, 0, 0); r.iap2.OnNowPlayingPlayback(&s); },
       0, {}, 1, {}},
      {"the queue list offered", [](NowPlayingDeviceRig& r) { auto s = r.Status(1, 0, 0); r.iap2.OnNowPlayingPlayback(&s); },
       0x2000000, {}, 1, {}},
      {"its UID list arrives",
       [&](NowPlayingDeviceRig& r) {
         HeldTransfer t(DaxIAP2FileTransfer::kFileTypePlaybackQueue, kTwoUids);
         r.iap2.OnNowPlayingPlaylist(&t);
       },
       0x2000000, {7, 8}, 2, {"21 0 2"}},
      {"an advertisement", [](NowPlayingDeviceRig& r) { auto s = r.Status(1, 0, 1); r.iap2.OnNowPlayingPlayback(&s); },
       0x2200010, {7, 8}, 2, {}},
      {"no advertisement, no station: the station bit stays",
       [](NowPlayingDeviceRig& r) { auto s = r.Status(1, 0, 0); r.iap2.OnNowPlayingPlayback(&s); }, 0x2000010, {7, 8},
       2, {}},
      {"the queue list withdrawn: queue emptied, one event",
       [](NowPlayingDeviceRig& r) { auto s = r.Status(0, 0, 0); r.iap2.OnNowPlayingPlayback(&s); }, 0x10, {}, 3,
       {"21 0 0"}},
      {"still withdrawn: nothing", [](NowPlayingDeviceRig& r) { auto s = r.Status(0, 0, 0); r.iap2.OnNowPlayingPlayback(&s); },
       0x10, {}, 3, {}},
      {"a station name cleared", [](NowPlayingDeviceRig& r) { DaxArray<uint8_t> none(1); r.iap2.OnNowPlayingPlaylistRadioStation(none); },
       0, {}, 3, {}},
      {"a station playlist", [](NowPlayingDeviceRig& r) { auto s = r.Status(0, 99, 0); r.iap2.OnNowPlayingPlayback(&s); },
       0x10, {}, 3, {}},
      {"a UID list while no list is offered: kept, not signalled",
       [&](NowPlayingDeviceRig& r) {
         HeldTransfer t(DaxIAP2FileTransfer::kFileTypePlaybackQueue, kTwoUids);
         r.iap2.OnNowPlayingPlaylist(&t);
       },
       0x10, {7, 8}, 4, {}},
      {"the device reports an empty queue", [](NowPlayingDeviceRig& r) { r.iap2.OnEmptyNowPlayingPlaylist(); }, 0x10,
       {}, 5, {"21 0 0"}},
  };
  for (const auto& step : kSteps) {
    size_t pools = rig.PoolsWritten();
    step.step(rig);
    EXPECT_EQ(TrackPoolFlags(pool), step.flags) << step.name;
    DaxArray<uint64_t> uids(1);
    uint32_t generation = 0, items = 0;
    ASSERT_EQ(rig.iap2.ReadQueue(&generation, &uids, &items), DAX_OK);
    EXPECT_EQ(std::vector<uint64_t>(uids.data(), uids.data() + uids.length()), step.uids) << step.name;
    EXPECT_EQ(generation, step.generation) << step.name;
    EXPECT_EQ(rig.now_playing.Take(), step.events) << step.name;
    EXPECT_TRUE(rig.container.Take().empty()) << step.name;
    (void)pools;
  }
  // Each status wrote the index, the count and the station, and went to the tracks.
  auto entries = TrackPoolEntries(pool);
  EXPECT_EQ(entries[DAXMETANAME_NOWPLAYING_TRACK_INDEX], "u:1");
  EXPECT_EQ(entries[DAXMETANAME_NOWPLAYING_PLAYLIST_COUNT], "u:3");
  EXPECT_EQ(entries[DAXMETANAME_VFS_IAP2_ITUNES_RADIO_UID], "U:99");
  // Seven statuses, seven pools.
  EXPECT_TRUE(Eventually([&] { return rig.PoolsWritten() == 7; }));
  for (const auto& e : rig.track.Events())
    if (e.kind == RecordingTrack::kPool) {
      EXPECT_EQ(e.pool, pool);
    }

  // A station name sets its key and bit, an empty one clears both.
  const char kName[] = "Jazz Radio";
  DaxArray<uint8_t> name(1);
  ASSERT_EQ(name.append(reinterpret_cast<const uint8_t*>(kName), sizeof kName), DAX_OK);
  rig.iap2.OnNowPlayingPlaylistRadioStation(name);
  EXPECT_EQ(TrackPoolEntries(pool)[DAXMETANAME_VFS_IAP2_ITUNES_RADIO_STATION], "t:Jazz Radio");
  auto s = rig.Status(0, 0, 0);
  rig.iap2.OnNowPlayingPlayback(&s);
  EXPECT_EQ(TrackPoolFlags(pool) & 0x10, 0x10u);
  EXPECT_EQ(TrackPoolEntries(pool).count(DAXMETANAME_VFS_IAP2_ITUNES_RADIO_UID), 0u);
}

Bytes QueueContent(uint32_t announced, const std::vector<Bytes>& entries, uint16_t count_id = 0x0000) {
  Bytes out = {0, 8, static_cast<uint8_t>(count_id >> 8), static_cast<uint8_t>(count_id)};
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(announced >> shift));
  Bytes start = {0, 8, 0, 1, 0, 0, 0, 5};
  out.insert(out.end(), start.begin(), start.end());
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}
/// One queue entry: {length, id, a MediaItem group of its UID, title and
/// artist}; bare: the title last and without its NUL.
Bytes QueueEntry(uint64_t uid, const char* title, uint16_t id = 2, bool bare = false) {
  Bytes uid_bytes;
  for (int shift = 56; shift >= 0; shift -= 8) uid_bytes.push_back(static_cast<uint8_t>(uid >> shift));
  Bytes group = bare ? Iap2ControlMessage(0, {{0, uid_bytes}, {12, DeviceTestText("Artist")}, {4, {0, 0, 0, 1}},
                                              {1, Bytes(title, title + strlen(title))}})
                     : Iap2ControlMessage(0, {{0, uid_bytes}, {1, DeviceTestText(title)},
                                              {12, DeviceTestText("Artist")}, {4, {0, 0, 0, 1}}});
  Bytes out = {0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  out.insert(out.end(), group.begin() + 6, group.end());
  out[0] = static_cast<uint8_t>(out.size() >> 8);
  out[1] = static_cast<uint8_t>(out.size());
  return out;
}

// The playback queue from its transfers, as one table: the result, the
// queue afterwards (UIDs, or the items' UIDs and titles), the generation
// step, the event and the line logged.
TEST(Iap2DeviceNowPlayingStateTest, QueueTransfersTable) {
  Bytes bad_length = QueueEntry(3, "c");
  bad_length[0] = 0;
  bad_length[1] = 3;
  Bytes too_long = QueueEntry(3, "c");
  too_long[1] = static_cast<uint8_t>(too_long[1] + 1);
  Bytes wrong_header = QueueContent(1, {QueueEntry(1, "a")});
  wrong_header[1] = 7;
  Bytes wrong_start = QueueContent(1, {QueueEntry(1, "a")});
  wrong_start[11] = 2;
  const struct {
    const char* name;
    uint32_t type;
    Bytes bytes;
    VelmoraError result;
    std::vector<std::string> queue;  ///< "u<uid>" for UIDs, "i<uid> <title>" for items, "i-" for empty ones
    uint32_t generation_step;
    std::vector<std::string> events;
    const char* line;
  } kCases[] = {
      {"a 20-byte UID list: 2 UIDs", DaxIAP2FileTransfer::kFileTypePlaybackQueue,
       Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 9, 9, 9, 9}, DAX_OK, {"u1", "u256"}, 1, {"21 0 2"},
       "Received NowPlaying playlist with wrong number of bytes (20)"},
      {"three items", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
       QueueContent(3, {QueueEntry(1, "a"), QueueEntry(2, "b"), QueueEntry(3, "c")}), DAX_OK,
       {"i1 a", "i2 b", "i3 c"}, 1, {"21 0 3"}, "Transfer contains 3 items, start_index = 5"},
      {"titles without their NUL", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
       QueueContent(3, {QueueEntry(1, "Bare", 2, true), QueueEntry(2, "b"), QueueEntry(3, "Last", 2, true)}), DAX_OK,
       {"i1 Bare", "i2 b", "i3 Last"}, 1, {"21 0 3"}, nullptr},
      {"5 announced, 3 held: 5 entries", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
       QueueContent(5, {QueueEntry(1, "a"), QueueEntry(2, "b"), QueueEntry(3, "c")}), DAX_OK,
       {"i1 a", "i2 b", "i3 c", "i-", "i-"}, 1, {"21 0 5"}, "item count = 5 <-> decoded count = 3 missmatch!"},
      {"a count id with a non-zero high byte", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
       QueueContent(1, {QueueEntry(9, "z")}, 0x0100), DAX_OK, {"i9 z"}, 1, {"21 0 1"}, nullptr},
      {"a bad count header", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems, wrong_header, DAXERR_CORRUPT, {}, 0,
       {}, "Invalid MediaItemCount encoding"},
      {"a bad start header", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems, wrong_start, DAXERR_CORRUPT, {}, 0,
       {}, "Invalid MediaItemStartIndex encoding"},
      {"an item of length 3 after one good", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
       QueueContent(2, {QueueEntry(1, "a"), bad_length}), DAXERR_CORRUPT, {"i1 a"}, 0, {}, "media item length=3"},
      {"an item longer than the transfer", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
       QueueContent(1, {too_long}), DAXERR_CORRUPT, {}, 0, {}, "is wrong"},
      {"an entry that is no media item", DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
       QueueContent(1, {QueueEntry(1, "a", 3)}), DAXERR_INVALID_REQUEST, {}, 0, {}, "media item id=3 is wrong"},
      {"a cover art as a queue: ignored", DaxIAP2FileTransfer::kFileTypeCoverArt, Bytes{1, 2}, DAX_OK, {"keep"}, 0,
       {}, "Unsupported transfer type received: 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NowPlayingDeviceRig rig;
    ASSERT_EQ(rig.created, DAX_OK);
    // The list is offered and the device said how long the queue is.
    auto status = rig.Status(1, 0, 0, 0, 3);
    rig.iap2.OnNowPlayingPlayback(&status);
    HeldTransfer before(DaxIAP2FileTransfer::kFileTypePlaybackQueue, Bytes{0, 0, 0, 0, 0, 0, 0, 42});
    ASSERT_EQ(rig.iap2.OnNowPlayingPlaylist(&before), DAX_OK);
    uint32_t generation = 0, items = 0;
    ASSERT_EQ(rig.iap2.ReadQueue(&generation, nullptr, nullptr), DAX_OK);
    rig.now_playing.Take();
    LogCapture log;
    HeldTransfer transfer(c.type, c.bytes);
    EXPECT_EQ(rig.iap2.OnNowPlayingPlaylist(&transfer), c.result);
    DaxArray<uint64_t> uids(1);
    uint32_t now = 0;
    ASSERT_EQ(rig.iap2.ReadQueue(&now, &uids, &items), DAX_OK);
    std::vector<std::string> queue;
    for (uint32_t i = 0; i < uids.length(); ++i) queue.push_back("u" + std::to_string(uids[i]));
    for (uint32_t i = 0; i < items; ++i) {
      VelmoraIAPMediaItem item;
      ASSERT_EQ(rig.iap2.ReadQueueItem(i, &item), DAX_OK);
      queue.push_back(item.PersistentIdentifier.Present
                          ? "i" + std::to_string(item.PersistentIdentifier.Value) + " " + item.Title.Value
                          : std::string("i-"));
    }
    if (c.queue == std::vector<std::string>{"keep"}) EXPECT_EQ(queue, std::vector<std::string>{"u42"});
    else EXPECT_EQ(queue, c.queue);
    EXPECT_EQ(now - generation, c.generation_step);
    EXPECT_EQ(rig.now_playing.Take(), c.events);
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u);
    }
    // The status said 3: other counts are logged, and are no error.
    if (c.result == DAX_OK && c.type != DaxIAP2FileTransfer::kFileTypeCoverArt) {
      EXPECT_EQ(log.Count("Playlist transfer content does not match value from latest PlaybackAttributes!"),
                c.queue.size() != 3 ? 1u : 0u);
    }
  }
}

// A count the device announces sizes nothing by itself: 16 bytes that
// announce the most items allocate nothing and give an empty queue.
TEST(Iap2DeviceNowPlayingStateTest, AnAnnouncedCountAllocatesOnlyWhatTheBytesHold) {
  NowPlayingDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  HeldTransfer transfer(DaxIAP2FileTransfer::kFileTypePlaybackQueueItems, QueueContent(4709393, {}));
  DaxArray<VelmoraIAPMediaItem> items(1);
  uint64_t allocations = 0;
  VelmoraError result;
  {
    CountingWindow window;
    result = rig.iap2.ParsePlaylistItemsFromTransfer(&transfer, &items);
    allocations = window.Count();
  }
  EXPECT_EQ(result, DAX_OK);
  EXPECT_EQ(items.length(), 0u);
  EXPECT_EQ(items.capacity(), 0u);
  EXPECT_EQ(allocations, 0u);
  // Three entries announced as 4709393: the three, nothing beyond what 
  // their bytes could hold.
  HeldTransfer three(DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
                     QueueContent(4709393, {QueueEntry(1, "a"), QueueEntry(2, "b"), QueueEntry(3, "c")}));
  const size_t room = (three.GetLength() - 16) / 4;
  EXPECT_EQ(rig.iap2.ParsePlaylistItemsFromTransfer(&three, &items), DAX_OK);
  EXPECT_EQ(items.length(), room);
  EXPECT_LE(items.capacity(), room);
  EXPECT_EQ(items[2].PersistentIdentifier.Value, 3u);
}

// Cover art: the image goes into the pool and to the tracks with its flag
// bits, and to the library client with the transfer's UID and duration; an
// empty transfer removes it; a later item without new artwork hands the
// kept image on, an item with chapters does not.
TEST(Iap2DeviceNowPlayingStateTest, CoverArtReachesTheTracksAndTheLibrary) {
  NowPlayingDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  IDaxPool* pool = rig.iap2.TrackPool();
  ASSERT_EQ(pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0x80000 | 0x40), DAX_OK);
  Bytes jpeg(5000);
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<uint8_t>(i * 7 + 1);
  size_t pools = rig.PoolsWritten();
  HeldTransfer art(DaxIAP2FileTransfer::kFileTypeCoverArt, jpeg, 11, 545000);
  EXPECT_EQ(rig.iap2.OnNowPlayingCoverArt(&art), DAX_OK);
  EXPECT_EQ(TrackPoolFlags(pool), 0x20u | 0x40);
  IDaxBlob* image = nullptr;
  ASSERT_EQ(pool->GetData(DAXMETANAME_IMAGE, 0, 0, &image), DAX_OK);
  EXPECT_EQ(Bytes(static_cast<const uint8_t*>(image->GetData()),
                  static_cast<const uint8_t*>(image->GetData()) + image->GetSize()),
            jpeg);
  image->Release();
  EXPECT_TRUE(Eventually([&] { return rig.PoolsWritten() == pools + 1; }));
  const std::string kArt = "artwork 11 5000 1.." + std::to_string(static_cast<uint8_t>(4999 * 7 + 1)) + " 545000";
  EXPECT_EQ(rig.client.TakeArtwork(), std::vector<std::string>{kArt});

  // A transfer without UID or duration: the pool, and no library call.
  HeldTransfer anonymous(DaxIAP2FileTransfer::kFileTypeCoverArt, Bytes{9, 8, 7});
  EXPECT_EQ(rig.iap2.OnNowPlayingCoverArt(&anonymous), DAX_OK);
  EXPECT_EQ(TrackPoolEntries(pool)[DAXMETANAME_IMAGE], "b:3");
  EXPECT_TRUE(rig.client.TakeArtwork().empty());
  HeldTransfer no_uid_but_duration(DaxIAP2FileTransfer::kFileTypeCoverArt, jpeg, 12, 0);
  EXPECT_EQ(rig.iap2.OnNowPlayingCoverArt(&no_uid_but_duration), DAX_OK);
  EXPECT_EQ(rig.client.TakeArtwork(), std::vector<std::string>{"artwork 12 5000 1.." +
                                                              std::to_string(static_cast<uint8_t>(4999 * 7 + 1)) +
                                                              " -"});

  // The same item again without new artwork: the library gets the kept
  // image with the item's duration; with chapters it gets nothing.
  VelmoraIAPMediaItemView view;
  memset(&view, 0, sizeof view);
  view.PersistentIdentifier = {1, 12};
  view.PlaybackDurationInMilliseconds = {1, 1000};
  VelmoraIAPMediaItem item;
  ASSERT_EQ(item.Store(view, (1ull << 0) | (1ull << 4)), DAX_OK);
  EXPECT_EQ(rig.iap2.OnNowPlayingMediaItem(&item, -1), DAX_OK);
  EXPECT_EQ(rig.client.TakeArtwork().size(), 1u);
  view.ChapterCount = {1, 2};
  VelmoraIAPMediaItem chaptered;
  ASSERT_EQ(chaptered.Store(view, (1ull << 0) | (1ull << 4) | (1ull << 27)), DAX_OK);
  ASSERT_NE(chaptered.Flags() & 0x40, 0u);
  EXPECT_EQ(rig.iap2.OnNowPlayingMediaItem(&chaptered, -1), DAX_OK);
  EXPECT_TRUE(rig.client.TakeArtwork().empty());

  // An empty transfer removes the image and its bit.
  HeldTransfer empty(DaxIAP2FileTransfer::kFileTypeCoverArt, Bytes{});
  EXPECT_EQ(rig.iap2.OnNowPlayingCoverArt(&empty), DAX_OK);
  EXPECT_EQ(TrackPoolEntries(pool).count(DAXMETANAME_IMAGE), 0u);
  EXPECT_EQ(TrackPoolFlags(pool) & 0x20, 0u);
}

// Shuffle and repeat in the media engine's numbering, each report sent as
// its event; app names stored and signalled to the device targets.
TEST(Iap2DeviceNowPlayingStateTest, ModesAndAppNames) {
  NowPlayingDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.now_playing.Take();
  const struct {
    bool shuffle;
    uint8_t value;
    int32_t stored;
    const char* event;
  } kModes[] = {
      {true, 1, 3, "37 3 0"}, {true, 2, 4, "37 4 0"}, {true, 7, 4, "37 4 0"}, {true, 0, 1, "37 1 0"},
      {false, 0, 0, "38 0 0"}, {false, 1, 2, "38 2 0"}, {false, 2, 1, "38 1 0"}, {false, 9, 1, "38 1 0"},
  };
  for (const auto& m : kModes) {
    int32_t mode = -1;
    if (m.shuffle) {
      EXPECT_EQ(rig.iap2.OnShuffleMode(m.value), DAX_OK);
      rig.iap2.GetShuffle(&mode);
    } else {
      EXPECT_EQ(rig.iap2.OnRepeatMode(m.value), DAX_OK);
      rig.iap2.GetRepeat(&mode);
    }
    EXPECT_EQ(mode, m.stored) << m.event << " from " << int(m.value);
    EXPECT_EQ(rig.now_playing.Take(), std::vector<std::string>{m.event}) << int(m.value);
  }

  IDaxPool* pool = rig.iap2.TrackPool();
  rig.container.Take();
  const struct {
    const char* name;
    const char* bundle;
    const char* stored_name;
    const char* stored_bundle;
    size_t events;
  } kApps[] = {
      {"Music", nullptr, "t:Music", nullptr, 1},
      {nullptr, "com.apple.Music", "t:Music", "t:com.apple.Music", 1},
      {"Music", "com.apple.Music", "t:Music", "t:com.apple.Music", 0},  // nothing changed
      {"", nullptr, nullptr, "t:com.apple.Music", 1},
  };
  for (const auto& a : kApps) {
    size_t pools = rig.PoolsWritten();
    EXPECT_EQ(rig.iap2.OnNowPlayingAppName(a.name, a.bundle), DAX_OK);
    auto entries = TrackPoolEntries(pool);
    auto value = [&](const char* key) {
      auto it = entries.find(key);
      return it == entries.end() ? std::string("-") : it->second;
    };
    EXPECT_EQ(value(DAXMETANAME_NOWPLAYING_APP_DISPLAY_NAME), a.stored_name ? a.stored_name : "-");
    EXPECT_EQ(value(DAXMETANAME_NOWPLAYING_APP_BUNDLE_NAME), a.stored_bundle ? a.stored_bundle : "-");
    EXPECT_EQ(rig.container.Take().size(), a.events);
    EXPECT_TRUE(Eventually([&] { return rig.PoolsWritten() == pools + a.events; }));
  }
}

// Through the wire: a NowPlayingUpdate with an item and its playback
// attributes reaches the tracks as the pool with the item's keys and the
// packed status, and shuffle 7 keeps the mode but still sends event 37;
// CanSeek follows the set-elapsed-time attribute.
TEST(Iap2DeviceNowPlayingStateTest, NowPlayingUpdatesFromTheDeviceReachTheTracks) {
  NowPlayingDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.now_playing.Take();
  auto group = [](const std::vector<Iap2Param>& params) {
    Bytes g = Iap2ControlMessage(0, params);
    return Bytes(g.begin() + 6, g.end());
  };
  EXPECT_EQ(rig.iap2.CanSeek(), 1);
  rig.device.SendData(
      1, Iap2ControlMessage(0x5001, {{0, group({{0, {0, 0, 0, 0, 0, 0, 0, 11}},
                                               {1, DeviceTestText("So What")},
                                               {12, DeviceTestText("Miles Davis")},
                                               {4, {0, 8, 80, 232}}})},
                                     {1, group({{0, {1}}, {3, {0, 0, 0, 9}}, {5, {2}}, {6, {1}}, {13, {1}}})}}));
  ASSERT_TRUE(rig.track.WaitFor([](const std::vector<uint8_t>&, const std::vector<RecordingTrack::Event>& events) {
    bool pool = false, status = false;
    for (const auto& e : events) {
      pool = pool || e.kind == RecordingTrack::kPool;
      status = status || (e.kind == RecordingTrack::kPlayStatus && e.value == kDaxIAPPlayPlaying);
    }
    return pool && status;
  }));
  auto entries = TrackPoolEntries(rig.iap2.TrackPool());
  EXPECT_EQ(entries[DAXMETANAME_TITLE], "t:So What");
  EXPECT_EQ(entries[DAXMETANAME_ARTIST], "t:Miles Davis");
  EXPECT_EQ(entries[DAXMETANAME_DURATION], "u:545000");
  EXPECT_EQ(entries[DAXMETANAME_VFS_IAP_UID], "U:11");
  EXPECT_EQ(entries[DAXMETANAME_NOWPLAYING_PLAYLIST_COUNT], "u:9");
  DaxIAPPlayStatus status = rig.track.PlayStatus();
  EXPECT_EQ(status.track_id, 11u);
  EXPECT_EQ(status.state, kDaxIAPPlayPlaying);
  EXPECT_EQ(uint32_t{status.shuffle}, 2u);  // a packed field, read as a value
  EXPECT_EQ(uint32_t{status.repeat}, 1u);
  EXPECT_EQ(status.seek, 1u);
  EXPECT_TRUE(Eventually([&] { return rig.iap2.CanSeek() == 0; }));
  std::vector<std::string> heard;
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& e : rig.now_playing.Take()) heard.push_back(e);
    return heard.size() >= 2;
  }));
  EXPECT_EQ(heard, (std::vector<std::string>{"37 4 0", "38 2 0"}));
  int32_t mode = 0;
  rig.iap2.GetShuffle(&mode);
  EXPECT_EQ(mode, 4);

  // Shuffle 7 and set-elapsed-time withdrawn.
  rig.device.SendData(1, Iap2ControlMessage(0x5001, {{1, group({{5, {7}}, {13, {0}}})}}));
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& e : rig.now_playing.Take()) heard.push_back(e);
    return heard.size() >= 3;
  }));
  EXPECT_EQ(heard.back(), "37 4 0");
  EXPECT_TRUE(Eventually([&] { return rig.iap2.CanSeek() == 1; }));
}

// PlayUIDSelection without a library plays on the local one; without any
// library it answers 13.
TEST(Iap2DeviceLibraryTest, PlayUIDSelectionFindsTheLocalLibrary) {
  const uint64_t kUid = 0x0102030405060708ull;  // already in wire order for the device
  VelmoraIAPUIDList list = {1, &kUid};
  {
    Iap2DeviceRig rig;
    auto created = rig.CreateLater();
    rig.StartUp();
    ASSERT_EQ(created.get(), DAX_OK);
    EXPECT_EQ(rig.iap2.PlayUIDSelection(nullptr, &list, 0), DAXERR_NOT_AVAILABLE);
    EXPECT_EQ(rig.iap2.PlayUIDSelection(nullptr, nullptr, 0), DAXERR_INVALID_ARG);
  }
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.NewMessages(0);
  EXPECT_EQ(rig.iap2.PlayUIDSelection(nullptr, &list, 3), DAX_OK);
  const uint8_t* wire = reinterpret_cast<const uint8_t*>(&kUid);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(
                                   0x4C07, {{0, Bytes(wire, wire + 8)}, {1, {0, 0, 0, 3}}, {2, DeviceTestText("LOCAL-1")}})});
}

/// A client that answers listings with three tracks (one without a UID)
/// and records the query and the end of its watch.
class ListingLibraryClient : public RecordingLibraryClient {
 public:
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest request, IDaxIAPMediaItemList* list,
                                      uint64_t* total) override {
    std::string line = "listing kind " + std::to_string(request.Kind);
    for (int k = 0; k < 6; ++k)
      if (request.CollectionIdentifiers[k].Present)
        line += " [" + std::to_string(k) + "]=" + std::to_string(request.CollectionIdentifiers[k].Value);
    line += " limit " + std::to_string(request.Limit) + " query " + std::to_string(request.QueryIdentifier);
    Note(line);
    for (uint64_t uid : {5u, 0u, 6u}) {
      VelmoraIAPMediaItemView view;
      memset(&view, 0, sizeof view);
      if (uid) view.PersistentIdentifier = {1, uid};
      list->Add(&view);
    }
    *total = 3;
    return DAX_OK;
  }
  VelmoraError OnStopWatching(uint32_t query) override { return Note("stop " + std::to_string(query)); }
};

// PlayMediaLibraryCollection: a collection plays by PlayTrack kind 7; one
// restricted to a composer or genre is listed by the client and played as
// the UIDs it gave; all songs need the library's capability.
TEST(Iap2DeviceLibraryTest, PlayMediaLibraryCollectionTable) {
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
  ListingLibraryClient client;
  ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  // The device announces its libraries again to the restarted information.
  ASSERT_TRUE(Eventually([&] { return DeviceCountMessage(rig, 0x4C00) == 2; }));
  rig.device.SendData(1, LibraryTestInformation());
  ASSERT_TRUE(Eventually([&] { return client.Heard().size() == 2; }));
  rig.NewMessages(0);
  auto big = [](uint64_t v, int n) {
    Bytes out;
    for (int shift = (n - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
  };
  Bytes two_uids = big(5, 8);
  Bytes six = big(6, 8);
  two_uids.insert(two_uids.end(), six.begin(), six.end());
  const struct {
    const char* name;
    uint64_t collection, composer, genre;
    uint32_t type, index, start_item;
    VelmoraError result;
    std::vector<Bytes> sent;
    std::vector<std::string> client;
  } kCases[] = {
      {"an album from index 4", 0x55, 0, 0, 2, 4, 0, DAX_OK,
       {Iap2ControlMessage(0x4C08, {{0, big(0x55, 8)}, {1, {2}}, {3, DeviceTestText("LOCAL-1")}})}, {}},
      {"a playlist from index 4 and item 9", 0x77, 0, 0, 0, 4, 9, DAX_OK,
       {Iap2ControlMessage(
           0x4C08, {{0, big(0x77, 8)}, {1, {0}}, {2, big(4, 4)}, {3, DeviceTestText("LOCAL-1")}, {4, big(9, 8)}})},
       {}},
      {"an artist's tracks of a genre", 0x33, 0, 0x44, 1, 0, 0, DAX_OK,
       {Iap2ControlMessage(0x4C07, {{0, two_uids}, {1, big(0, 4)}, {2, DeviceTestText("LOCAL-1")}})},
       {"listing kind 6 [1]=51 [4]=68 limit 4294967295 query 4294967294", "stop 4294967294"}},
      {"a genre and composer without collection filter", 0x99, 0x22, 0x44, 4, 0, 0, DAX_OK,
       {Iap2ControlMessage(0x4C07, {{0, two_uids}, {1, big(0, 4)}, {2, DeviceTestText("LOCAL-1")}})},
       {"listing kind 6 [4]=68 [5]=34 limit 4294967295 query 4294967294", "stop 4294967294"}},
      {"all songs of a library that never said it can", 0, 0, 0, 6, 0, 0, DAXERR_INVALID_ARG, {}, {}},
  };
  for (const auto& c : kCases) {
    size_t heard = client.Heard().size();
    EXPECT_EQ(rig.iap2.PlayMediaLibraryCollection("LOCAL-1", c.collection, c.composer, c.genre, c.type, c.index,
                                                  c.start_item),
              c.result)
        << c.name;
    EXPECT_EQ(rig.NewMessages(c.sent.size()), c.sent) << c.name;
    auto all = client.Heard();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(heard), all.end()), c.client) << c.name;
  }
  // Capable once an update said so: all songs by PlayMediaLibrarySpecial.
  rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, DeviceTestText("LOCAL-1")}, {9, {1}}}));
  ASSERT_TRUE(Eventually([&] { return rig.iap2.IsPlayAllSongsCapable("LOCAL-1") == 1; }));
  EXPECT_EQ(rig.iap2.PlayMediaLibraryCollection("LOCAL-1", 0, 0, 0, 6, 0, 0), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(0x4C09, {{0, DeviceTestText("LOCAL-1")}, {1, {}}})});
}

// The services without a client (30) or without the client's flag (112),
// and the listing readiness following the client.
TEST(Iap2DeviceLibraryTest, ServicesNeedTheClientAndItsFlags) {
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  DaxIAP2MediaItemList list;
  uint64_t total = 0;
  VelmoraIAPCollectionListingRequest query;
  memset(&query, 0, sizeof query);
  EXPECT_EQ(rig.iap2.IsCollectionListingReady(), DAX_OK);
  EXPECT_EQ(rig.iap2.GetMediaItem(1, &list), DAX_OK);
  EXPECT_EQ(rig.iap2.GetCollectionListing(query, &list, &total), DAX_OK);
  ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
  EXPECT_EQ(rig.iap2.IsCollectionListingReady(), 113);
  EXPECT_EQ(rig.iap2.GetMediaItem(1, &list), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(rig.iap2.GetCollectionListing(query, &list, &total), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(rig.iap2.DeliverArtwork(1, nullptr, nullptr), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(rig.iap2.StopWatching(1), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(rig.iap2.IsPlayAllSongsCapable("LOCAL-1"), 0);
  for (uint32_t flags : {0u, 1u, 2u}) {
    RecordingLibraryClient client;
    ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, flags), DAX_OK);
    EXPECT_EQ(rig.iap2.GetMediaItem(1, &list), (flags & 1) ? DAX_OK : 112) << flags;
    EXPECT_EQ(rig.iap2.GetCollectionListing(query, &list, &total), (flags & 2) ? DAX_OK : 112) << flags;
    EXPECT_EQ(rig.iap2.IsCollectionListingReady(), (flags & 2) ? DAX_OK : 113) << flags;
    EXPECT_EQ(rig.iap2.DeliverArtwork(1, nullptr, nullptr), DAX_OK) << flags;
    EXPECT_EQ(rig.iap2.StopWatching(1), DAX_OK) << flags;
    ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
  }
}

// The control thread writes now playing (items, statuses, modes, queue
// transfers) while front-end threads read the seek flag, the listing
// readiness, the modes, the queue and the track pool, and another attaches
// and detaches the library client: every value read is one the writer
// published (ThreadSanitizer sees no race).
TEST(Iap2DeviceNowPlayingStateTest, FrontEndsReadWhileTheControlThreadWrites) {
  NowPlayingDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  auto group = [](const std::vector<Iap2Param>& params) {
    Bytes g = Iap2ControlMessage(0, params);
    return Bytes(g.begin() + 6, g.end());
  };
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!done) {
      VelmoraError seek = rig.iap2.CanSeek();
      VelmoraError ready = rig.iap2.IsCollectionListingReady();
      if ((seek != 0 && seek != 1) || (ready != DAX_OK && ready != 113)) ++bad;
    }
  });
  readers.emplace_back([&] {
    while (!done) {
      int32_t shuffle = 0, repeat = 0;
      rig.iap2.GetShuffle(&shuffle);
      rig.iap2.GetRepeat(&repeat);
      if (shuffle < 1 || shuffle > 4 || repeat < 0 || repeat > 2) ++bad;
      DaxArray<uint64_t> uids(1);
      uint32_t generation = 0, items = 0;
      rig.iap2.ReadQueue(&generation, &uids, &items);
      if (uids.length() && items) ++bad;  // never both forms
      TrackPoolEntries(rig.iap2.TrackPool());
    }
  });
  readers.emplace_back([&] {
    ArtworkLibraryClient client;
    for (int i = 0; i < 50; ++i) {
      rig.iap2.StopMediaLibraryInformation();
      rig.iap2.StartMediaLibraryInformation(&client, (i & 1) ? 2 : 1);
    }
    rig.iap2.StopMediaLibraryInformation();
  });
  Bytes uids;
  for (int i = 0; i < 24; ++i) uids.push_back(static_cast<uint8_t>(i));
  for (int round = 0; round < 40; ++round) {
    const uint8_t n = static_cast<uint8_t>(round);
    rig.device.SendData(
        1, Iap2ControlMessage(0x5001, {{0, group({{0, {0, 0, 0, 0, 0, 0, 0, n}}, {1, DeviceTestText("Track")}})},
                                       {1, group({{0, {static_cast<uint8_t>(round % 5)}},
                                                  {5, {static_cast<uint8_t>(round % 4)}},
                                                  {6, {static_cast<uint8_t>(round % 3)}},
                                                  {9, {static_cast<uint8_t>(round & 1)}},
                                                  {13, {static_cast<uint8_t>(round & 1)}},
                                                  {14, {static_cast<uint8_t>((round >> 1) & 1)}}})}}));
    HeldTransfer queue(round & 1 ? DaxIAP2FileTransfer::kFileTypePlaybackQueue
                                 : DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
                       round & 1 ? uids : QueueContent(2, {QueueEntry(1, "a"), QueueEntry(2, "b")}));
    rig.iap2.OnNowPlayingPlaylist(&queue);
  }
  // The last update reached the tracks: its item, then nothing is left to arrive.
  EXPECT_TRUE(Eventually([&] { return TrackPoolEntries(rig.iap2.TrackPool())[DAXMETANAME_VFS_IAP_UID] == "U:39"; }));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

/// A client whose update callback waits until the test opens its gate, and
/// which records the watches that end.
class GatedLibraryClient : public RecordingLibraryClient {
 public:
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* update) override {
    std::unique_lock<std::mutex> lock(m_gate_mutex);
    m_inside = true;
    m_gate_changed.notify_all();
    m_gate_changed.wait(lock, [&] { return m_open; });
    lock.unlock();
    return RecordingLibraryClient::OnOnMediaLibraryUpdate(update);
  }
  VelmoraError OnStopWatching(uint32_t query) override { return Note("stop watching " + std::to_string(query)); }
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(m_gate_mutex);
    return m_gate_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_inside; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_gate_mutex);
    m_open = true;
    m_gate_changed.notify_all();
  }

 private:
  std::mutex m_gate_mutex;
  std::condition_variable m_gate_changed;
  bool m_inside = false;
  bool m_open = false;
};

// The library table as the other units read it, the stop of every
// library's updates, and a query target's detach ending its watch.
TEST(Iap2DeviceLibraryTest, TableReadsStopOfAllUpdatesAndEndedWatches) {
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  DaxString uid;
  EXPECT_EQ(rig.iap2.GetMediaLibraryUID(0, &uid), DAX_OK);
  EXPECT_STREQ(uid.c_str(), "LOCAL-1");
  EXPECT_EQ(rig.iap2.GetMediaLibraryUID(2, &uid), DAX_OK);
  EXPECT_STREQ(uid.c_str(), "R-2");
  EXPECT_EQ(rig.iap2.GetMediaLibraryUID(1, &uid), DAXERR_NOT_FOUND);
  EXPECT_EQ(rig.iap2.GetMediaLibraryUpdateCount(0), 0u);
  rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, DeviceTestText("LOCAL-1")}, {1, DeviceTestText("2")}}));
  rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, DeviceTestText("LOCAL-1")}, {1, DeviceTestText("3")}}));
  ASSERT_TRUE(Eventually([&] { return rig.iap2.GetMediaLibraryUpdateCount(0) == 2; }));
  EXPECT_EQ(rig.iap2.GetMediaLibraryUpdateCount(2), 0u);

  VelmoraIAPMediaLibraryUpdateArguments args = {nullptr, 1, 0x20, 0};
  ASSERT_EQ(rig.iap2.StartMediaLibraryUpdates("LOCAL-1", &args), DAX_OK);
  ASSERT_EQ(rig.iap2.StartMediaLibraryUpdates("R-2", &args), DAX_OK);
  ASSERT_EQ(rig.iap2.SetMediaLibraryProgress("LOCAL-1", 100), DAX_OK);
  NowPlayingEventSink device_target;
  ASSERT_EQ(rig.iap2.AttachEvents("iap://phone", 1, &device_target), DAX_OK);
  rig.NewMessages(0);
  EXPECT_EQ(rig.iap2.StopAllMediaLibraryUpdates(false), DAX_OK);
  EXPECT_EQ(rig.NewMessages(2), (std::vector<Bytes>{Iap2ControlMessage(0x4C05, {{0, DeviceTestText("LOCAL-1")}}),
                                                    Iap2ControlMessage(0x4C05, {{0, DeviceTestText("R-2")}})}));
  EXPECT_FALSE(rig.iap2.BrowsingReady());
  EXPECT_EQ(device_target.Take(), std::vector<std::string>{"21 0 0"});
  // Nothing is started any more: a second stop sends nothing.
  EXPECT_EQ(rig.iap2.StopAllMediaLibraryUpdates(true), DAX_OK);
  EXPECT_EQ(rig.iap2.StopMediaLibraryUpdates("R-2"), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(rig.iap2.DetachEvents(1, &device_target), DAX_OK);

  ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
  GatedLibraryClient client;
  client.Open();
  ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  NowPlayingEventSink query;
  ASSERT_EQ(rig.iap2.AttachEvents("iap://phone?pid=1", 17, &query), DAX_OK);
  EXPECT_EQ(rig.iap2.DetachEvents(17, &query), DAX_OK);
  EXPECT_EQ(client.Heard(), std::vector<std::string>{"stop watching 17"});
}

// StopMediaLibraryInformation and Delete wait for a client callback under
// way: a client held inside an update keeps both from returning until it
// is let go.
TEST(Iap2DeviceLibraryTest, StopAndDeleteWaitForACallbackUnderWay) {
  for (bool by_delete : {false, true}) {
    SCOPED_TRACE(by_delete ? "Delete" : "StopMediaLibraryInformation");
    LibraryDeviceRig rig;
    ASSERT_EQ(rig.created, DAX_OK);
    ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
    GatedLibraryClient client;
    ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
    rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, DeviceTestText("LOCAL-1")}, {1, DeviceTestText("5")}}));
    ASSERT_TRUE(client.WaitInside());
    auto stopped = std::async(std::launch::async, [&] {
      if (!by_delete) return rig.iap2.StopMediaLibraryInformation();
      // As the device core disconnects: the transport goes first.
      rig.transport.Abort();
      return rig.iap2.Delete();
    });
    // A window in which the stop must not get past the callback.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(client.Heard().empty());
    client.Open();
    ASSERT_EQ(stopped.wait_for(kDeviceTestWait), std::future_status::ready);
    EXPECT_EQ(stopped.get(), DAX_OK);
    EXPECT_EQ(client.Heard(), std::vector<std::string>{"update 5"});
  }
}

// Updates paused and resumed while the client still handles an update (the
// media-library lock released meanwhile) resume from that update's
// revision: the device is not asked to send it again.
TEST(Iap2DeviceLibraryTest, AResumeWhileTheClientHandlesAnUpdateStartsFromItsRevision) {
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.NewMessages(0);
  ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
  GatedLibraryClient client;
  ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  // Opened on every way out, before the rig's teardown waits for the callback.
  struct OpenAtEnd {
    GatedLibraryClient& client;
    ~OpenAtEnd() { client.Open(); }
  } open_at_end{client};
  EXPECT_EQ(rig.NewMessages(2), (std::vector<Bytes>{Iap2ControlMessage(0x4C02), Iap2ControlMessage(0x4C00)}));
  // The stop forgot the libraries: the device announces them again.
  rig.device.SendData(1, LibraryTestInformation());
  ASSERT_TRUE(Eventually([&] { return client.Heard().size() == 2; }));
  VelmoraIAPMediaLibraryUpdateArguments args = {nullptr, 1, 0x20, 0};
  ASSERT_EQ(rig.iap2.StartMediaLibraryUpdates("LOCAL-1", &args), DAX_OK);
  rig.NewMessages();
  rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, DeviceTestText("LOCAL-1")}, {1, DeviceTestText("7")}}));
  ASSERT_TRUE(client.WaitInside());

  EXPECT_EQ(rig.iap2.SetMediaLibraryStatus(2), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(0x4C05, {{0, DeviceTestText("LOCAL-1")}})});
  EXPECT_EQ(rig.iap2.SetMediaLibraryStatus(0), DAX_OK);
  std::vector<Bytes> resumed = rig.NewMessages();
  ASSERT_EQ(resumed.size(), 1u);
  ASSERT_GE(resumed[0].size(), 6u);
  EXPECT_EQ(Bytes(resumed[0].begin() + 4, resumed[0].begin() + 6), (Bytes{0x4C, 0x03}));
  const Bytes revision = Iap2ControlMessage(0, {{1, DeviceTestText("7")}});
  const Bytes revision_param(revision.begin() + 6, revision.end());
  EXPECT_NE(std::search(resumed[0].begin(), resumed[0].end(), revision_param.begin(), revision_param.end()),
            resumed[0].end())
      << "the resume names revision 7";
  client.Open();
  EXPECT_TRUE(Eventually([&] { return client.Heard().size() == 3 && client.Heard().back() == "update 7"; }));
}

// ---- playback operations ----

/// A number as n big-endian bytes.
Bytes PlaybackBig(uint64_t v, int n) {
  Bytes out;
  for (int shift = (n - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  return out;
}
/// The messages the engine's play commands put on the wire for LOCAL-1.
Bytes PlaybackItem(uint64_t uid) {
  return Iap2ControlMessage(0x4C07, {{0, PlaybackBig(uid, 8)}, {1, PlaybackBig(0, 4)}, {2, DeviceTestText("LOCAL-1")}});
}
Bytes PlaybackCollection(uint64_t id, uint8_t type, std::vector<Iap2Param> extra = {}) {
  std::vector<Iap2Param> params = {{0, PlaybackBig(id, 8)}, {1, {type}}, {3, DeviceTestText("LOCAL-1")}};
  params.insert(params.end(), extra.begin(), extra.end());
  std::sort(params.begin(), params.end(), [](const Iap2Param& a, const Iap2Param& b) { return a.id < b.id; });
  return Iap2ControlMessage(0x4C08, params);
}
Bytes PlaybackAllSongs(std::vector<Iap2Param> extra = {}) {
  std::vector<Iap2Param> params = {{0, DeviceTestText("LOCAL-1")}, {1, {}}};
  params.insert(params.end(), extra.begin(), extra.end());
  return Iap2ControlMessage(0x4C09, params);
}
Bytes PlaybackNowPlayingInformation(uint16_t id, uint32_t value) {
  return Iap2ControlMessage(0x5003, {{id, PlaybackBig(value, 4)}});
}
/// The local library says it can play all songs.
void PlaybackAllSongsCapable(Iap2DeviceRig& rig) {
  rig.device.SendData(1, Iap2ControlMessage(0x4C04, {{0, DeviceTestText("LOCAL-1")}, {9, {1}}}));
  EXPECT_TRUE(Eventually([&] { return rig.iap2.IsPlayAllSongsCapable("LOCAL-1") == 1; }));
}

// Play of the browser's URLs: the track, container and flag forms, the
// collection forms with and without all-songs capability, and what reaches
// the device for each.
TEST(Iap2DevicePlaybackTest, PlayTable) {
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.NewMessages(0);
  const struct {
    const char* url;
    VelmoraError result;
    std::vector<Bytes> sent;
  } kCases[] = {
      {"iaptrack://phone?uid=77&lib=LOCAL-1", DAX_OK, {PlaybackItem(77)}},
      {"iaptrack://phone?uid=77", DAXERR_INVALID_ARG, {}},
      {"iaptrack://phone?pid=88&lib=LOCAL-1", DAX_OK, {PlaybackItem(88)}},
      {"iaptrack://phone?uid=77&audiobook=1&lib=LOCAL-1", DAX_OK, {PlaybackItem(77)}},
      {"iaptrack://phone?pid=5&radio=1&lib=LOCAL-1", DAX_OK, {PlaybackCollection(5, 0)}},
      {"iaptrack://phone?pid=6&genius=1&lib=LOCAL-1", DAX_OK, {PlaybackCollection(6, 0)}},
      {"iap://phone?pid=1&ctype=6&lib=LOCAL-1", 40, {}},
      {"iap://phone?pid=1&ctype=6", DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=2&lib=LOCAL-1", DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=2&cid=0&lib=LOCAL-1", DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=2&cid=85&uid=9&lib=LOCAL-1", DAX_OK, {PlaybackItem(9)}},
      {"iap://phone?pid=1&ctype=2&cid=85&cindex=3&select_uid=9&lib=LOCAL-1", DAX_OK,
       {PlaybackCollection(85, 2, {{4, PlaybackBig(9, 8)}})}},
      {"iap://phone?pid=1&ctype=0&cid=119&cindex=3&lib=LOCAL-1", DAX_OK,
       {PlaybackCollection(119, 0, {{2, PlaybackBig(3, 4)}})}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(rig.iap2.Play(c.url, nullptr), c.result) << c.url;
    EXPECT_EQ(rig.NewMessages(c.sent.size()), c.sent) << c.url;
  }
  PlaybackAllSongsCapable(rig);
  EXPECT_EQ(rig.iap2.Play("iap://phone?pid=1&ctype=6&lib=LOCAL-1", nullptr), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{PlaybackAllSongs()});

  // Whatever plays now: the play key is tapped first. This device has no
  // HID object, so the key's error stands before the library is looked
  // at, and no play command goes out.
  const VelmoraError key = rig.iap2.Play("iaptrack://phone?lib=LOCAL-1", nullptr);
  EXPECT_NE(key, DAX_OK);
  EXPECT_NE(key, DAXERR_INVALID_ARG);
  EXPECT_EQ(rig.iap2.Play("iaptrack://phone", nullptr), key);
  EXPECT_TRUE(rig.NewMessages(0).empty());
}

// Select of listing entries: the library root, all songs, collections by
// id and through another collection's id, the fallbacks the caller
// resolves (40), the now-playing queue, and whole-URL selections.
TEST(Iap2DevicePlaybackTest, SelectTable) {
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.NewMessages(0);
  struct Row {
    const char* url;
    uint32_t index;
    uint64_t start;
    uint32_t flags;
    uint64_t mmid;
    VelmoraError result;
    std::vector<Bytes> sent;
  };
  const Row kCases[] = {
      {"iap://phone?lib=LOCAL-1", 3, 0, 0, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?lib=LOCAL-1", 6, 0, 0, 0, DAXERR_INVALID_ARG, {}},  // not all-songs capable
      {"iap://phone?pid=1&ctype=6&lib=LOCAL-1", 2, 0, 0, 0, 40, {}},
      {"iap://phone?pid=1&ctype=6&lib=LOCAL-1", 2, 0, 1, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=0&cid=119&lib=LOCAL-1", 3, 9, 0, 0, DAX_OK,
       {PlaybackCollection(119, 0, {{2, PlaybackBig(2, 4)}, {4, PlaybackBig(9, 8)}})}},
      {"iap://phone?pid=1&ctype=2&cid=85&lib=LOCAL-1", 3, 0, 1, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=4&genreCID=68&lib=LOCAL-1", 2, 9, 0, 0, DAX_OK,
       {PlaybackCollection(68, 4, {{4, PlaybackBig(9, 8)}})}},
      {"iap://phone?pid=1&ctype=1&artistCID=48&lib=LOCAL-1", 2, 0, 0, 0, DAX_OK, {PlaybackCollection(48, 1)}},
      // A range through another collection's id: refused, not the whole collection played.
      {"iap://phone?pid=1&ctype=1&artistCID=48&lib=LOCAL-1", 2, 0, 1, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=1&albumartistCID=49&lib=LOCAL-1", 2, 0, 0, 0, DAX_OK, {PlaybackCollection(49, 3)}},
      {"iap://phone?pid=1&ctype=3&albumartistCID=49&lib=LOCAL-1", 2, 0, 0, 0, DAX_OK, {PlaybackCollection(49, 3)}},
      {"iap://phone?pid=1&ctype=5&composerCID=34&lib=LOCAL-1", 2, 0, 0, 0, DAX_OK, {PlaybackCollection(34, 5)}},
      {"iap://phone?pid=1&ctype=1&artistCID=48&genreCID=68&lib=LOCAL-1", 2, 0, 0, 0, 40, {}},
      {"iap://phone?pid=1&ctype=2&artistCID=48&lib=LOCAL-1", 2, 0, 0, 0, 40, {}},
      {"iap://phone?pid=1&ctype=4&artistCID=48&lib=LOCAL-1", 2, 0, 0, 0, 40, {}},
      {"iap://phone?pid=1&ctype=8&cid=5&lib=LOCAL-1", 1, 0, 0, 0, 40, {}},
      {"iap://phone?pid=1&ctype=12&cid=5&lib=LOCAL-1", 1, 0, 0, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=0", 5, 0, 0, 0, DAX_OK, {PlaybackNowPlayingInformation(1, 4)}},
      {"iap://phone?pid=0", 5, 0, 1, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=2&cid=85&lib=LOCAL-1", 0, 0, 0, 0, DAX_OK, {PlaybackCollection(85, 2)}},
      {"iap://phone?pid=1&ctype=2&cid=85&lib=LOCAL-1", 0, 0, 0, 7, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=2&cid=85&lib=LOCAL-1", 0, 0, 1, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=2&ctype=2&cid=85&lib=LOCAL-1", 0, 0, 0, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&lib=LOCAL-1", 0, 0, 0, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=7&cid=5&lib=LOCAL-1", 0, 0, 0, 0, 40, {}},
      {"iap://phone?pid=1&ctype=7&lib=LOCAL-1", 0, 0, 0, 0, DAXERR_INVALID_ARG, {}},
  };
  auto run = [&](const Row& c) {
    VelmoraTrackSelection selection = {c.mmid, c.index, c.start, c.flags};
    EXPECT_EQ(rig.iap2.Select(c.url, &selection), c.result) << c.url << " " << c.index;
    EXPECT_EQ(rig.NewMessages(c.sent.size()), c.sent) << c.url << " " << c.index;
  };
  for (const Row& c : kCases) run(c);
  EXPECT_EQ(rig.iap2.Select("iap://phone?pid=0", nullptr), DAXERR_INVALID_ARG);
  // Capable: all songs from the root's entry 6 and from the all-songs
  // listing with its start item; still no range.
  PlaybackAllSongsCapable(rig);
  const Row kCapable[] = {
      {"iap://phone?lib=LOCAL-1", 6, 0, 0, 0, DAX_OK, {PlaybackAllSongs()}},
      {"iap://phone?lib=LOCAL-1", 6, 0, 1, 0, DAXERR_INVALID_ARG, {}},
      {"iap://phone?pid=1&ctype=6&lib=LOCAL-1", 2, 9, 0, 0, DAX_OK, {PlaybackAllSongs({{2, PlaybackBig(9, 8)}})}},
  };
  for (const Row& c : kCapable) run(c);
}

// Resuming needs the local library; seeking waits until the device says
// the elapsed time may be set; queue positions go as they are; the modes
// need somewhere to go.
TEST(Iap2DevicePlaybackTest, ResumeSeekQueuePositionsAndModes) {
  {
    Iap2DeviceRig rig;
    auto created = rig.CreateLater();
    rig.StartUp();
    ASSERT_EQ(created.get(), DAX_OK);
    EXPECT_EQ(rig.iap2.ResumeDefaultPlayback(), DAXERR_NOT_AVAILABLE);
    int32_t mode = -1;
    EXPECT_EQ(rig.iap2.GetRepeat(nullptr), DAXERR_INVALID_ARG);
    EXPECT_EQ(rig.iap2.GetShuffle(nullptr), DAXERR_INVALID_ARG);
    EXPECT_EQ(rig.iap2.GetRepeat(&mode), DAX_OK);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(rig.iap2.GetShuffle(&mode), DAX_OK);
    EXPECT_EQ(mode, 1);
  }
  LibraryDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.NewMessages(0);
  EXPECT_EQ(rig.iap2.ResumeDefaultPlayback(), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(0x4C06, {{0, DeviceTestText("LOCAL-1")}})});
  // A UID selection names its library, or plays on the local one.
  const uint64_t kWire = 0x0807060504030201ull;
  VelmoraIAPUIDList one = {1, &kWire};
  const uint8_t* wire = reinterpret_cast<const uint8_t*>(&kWire);
  EXPECT_EQ(rig.iap2.PlayUIDSelection("R-2", &one, 0), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{Iap2ControlMessage(
                                   0x4C07, {{0, Bytes(wire, wire + 8)}, {1, PlaybackBig(0, 4)}, {2, DeviceTestText("R-2")}})});
  EXPECT_EQ(rig.iap2.Seek(30000), DAXERR_NOT_HONOURED);
  Bytes playback = Iap2ControlMessage(0, {{13, {1}}});
  rig.device.SendData(1, Iap2ControlMessage(0x5001, {{1, Bytes(playback.begin() + 6, playback.end())}}));
  ASSERT_TRUE(Eventually([&] { return rig.iap2.CanSeek() == 0; }));
  EXPECT_EQ(rig.iap2.Seek(30000), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{PlaybackNowPlayingInformation(0, 30000)});
  EXPECT_EQ(rig.iap2.PlayNowPlayingIndex(3), DAX_OK);
  EXPECT_EQ(rig.NewMessages(), std::vector<Bytes>{PlaybackNowPlayingInformation(1, 3)});
}

// GetContainerInfo and the track type carry the transport's bits. A
// transport of another protocol makes no device: its HID object cannot read
// the protocol, and Create fails before any type is asked for.
TEST(Iap2DevicePlaybackTest, TypesCarryTheTransportBits) {
  const struct {
    uint32_t protocol;
    uint32_t container;
  } kCases[] = {{1, 0x34A40662}, {2, 0x34A60662}, {3, 0x34A50662}};
  for (const auto& c : kCases) {
    Iap2DeviceRig rig(c.protocol);
    auto created = rig.CreateLater();
    rig.StartUp();
    ASSERT_EQ(created.get(), DAX_OK) << c.protocol;
    int32_t container = 0;
    EXPECT_EQ(rig.iap2.GetContainerInfo("iap://phone?pid=1", &container), DAX_OK);
    EXPECT_EQ(static_cast<uint32_t>(container), c.container) << c.protocol;
    EXPECT_EQ(rig.iap2.GetContainerInfo("anything", nullptr), DAXERR_INVALID_ARG);
    DaxIAPTrackInfo info = {};
    EXPECT_EQ(rig.iap2.GetTrackInfo("iaptrack://phone?pid=1", &info, nullptr), DAX_OK);
    EXPECT_EQ(info.vfs_type, c.container - 0x662 + 0x521) << c.protocol;
  }
}

/// A client that knows two library items: 1001 (everything a track
/// carries, artwork included) and 2002 (a title only).
class TrackInfoLibraryClient : public RecordingLibraryClient {
 public:
  VelmoraError OnGetMediaItem(uint64_t uid, IDaxIAPMediaItemList* list) override {
    Note("item " + std::to_string(uid));
    static const uint8_t kArt[3] = {0xFF, 0xD8, 0xFF};
    VelmoraIAPMediaItemView view;
    memset(&view, 0, sizeof view);
    if (uid == 1001) {
      view.PersistentIdentifier = {1, 1001};
      view.Title = {1, "Harbour Lights"};
      view.Rating = {1, 20};
      view.PlaybackDurationInMilliseconds = {1, 181000};
      view.AlbumPersistentIdentifier = {1, 501};
      view.AlbumTitle = {1, "Coastline"};
      view.AlbumTrackNumber = {1, 1};
      view.AlbumTrackCount = {1, 4};
      view.AlbumDiscNumber = {1, 1};
      view.AlbumDiscCount = {1, 2};
      view.ArtistPersistentIdentifier = {1, 301};
      view.Artist = {1, "The Tide Clocks"};
      view.AlbumArtistPersistentIdentifier = {1, 302};
      view.AlbumArtist = {1, "Tide"};
      view.GenrePersistentIdentifier = {1, 9004};
      view.Genre = {1, "Rock"};
      view.ComposerPersistentIdentifier = {1, 8010};
      view.Composer = {1, "Ann Writer"};
      view.IsLikeSupported = {1, 1};
      view.Artwork = {sizeof kArt, kArt};
      view.ChapterCount = {1, 2};
    } else if (uid == 2002) {
      view.PersistentIdentifier = {1, 2002};
      view.Title = {1, "Second"};
    } else {
      return DAXERR_NOT_FOUND;
    }
    return list->Add(&view);
  }
};

// GetTrackInfo: the current track from the track pool, library tracks
// from the client (unknown ones flagged), queue tracks by position with
// the library's item written over the queue's when the UID is given.
TEST(Iap2DevicePlaybackTest, GetTrackInfoTable) {
  NowPlayingDeviceRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
  TrackInfoLibraryClient client;
  ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  // The current track and a queue of three items.
  VelmoraIAPMediaItemView view;
  memset(&view, 0, sizeof view);
  view.PersistentIdentifier = {1, 11};
  view.Title = {1, "So What"};
  view.PlaybackDurationInMilliseconds = {1, 545000};
  VelmoraIAPMediaItem current;
  ASSERT_EQ(current.Store(view, 0x13), DAX_OK);
  ASSERT_EQ(rig.iap2.OnNowPlayingMediaItem(&current, -1), DAX_OK);
  HeldTransfer queue(DaxIAP2FileTransfer::kFileTypePlaybackQueueItems,
                     QueueContent(3, {QueueEntry(1001, "q1"), QueueEntry(7, "q2"), QueueEntry(2002, "q3")}));
  ASSERT_EQ(rig.iap2.OnNowPlayingPlaylist(&queue), DAX_OK);

  const std::map<std::string, std::string> kFull = {
      {DAXMETANAME_VFS_IAP_FLAGS, "u:" + std::to_string(0x20 | 0x4000 | 0x40)},
      {DAXMETANAME_VFS_IAP_UID, "U:1001"},
      {DAXMETANAME_TITLE, "t:Harbour Lights"},
      {DAXMETANAME_RATING, "u:20"},
      {DAXMETANAME_DURATION, "u:181000"},
      {DAXMETANAME_VFS_IAP2_ALBUM_PID, "U:501"},
      {DAXMETANAME_ALBUM_TITLE, "t:Coastline"},
      {DAXMETANAME_TRACK_NUMBER, "u:1"},
      {DAXMETANAME_TRACK_TOTAL, "u:4"},
      {DAXMETANAME_DISC_NUMBER, "u:1"},
      {DAXMETANAME_DISC_TOTAL, "u:2"},
      {DAXMETANAME_VFS_IAP2_ARTIST_PID, "U:301"},
      {DAXMETANAME_ARTIST, "t:The Tide Clocks"},
      {DAXMETANAME_VFS_IAP2_ALBUMARTIST_PID, "U:302"},
      {DAXMETANAME_ALBUM_ARTIST, "t:Tide"},
      {DAXMETANAME_VFS_IAP2_GENRE_PID, "U:9004"},
      {DAXMETANAME_GENRE, "t:Rock"},
      {DAXMETANAME_VFS_IAP2_COMPOSER_PID, "U:8010"},
      {DAXMETANAME_COMPOSER, "t:Ann Writer"},
      {DAXMETANAME_IMAGE, "b:3"},
      {DAXMETANAME_VFS_IAP2_CHAPTERCOUNT, "u:2"},
  };
  // Queue items keep their identifier and texts.
  auto queued = [](uint64_t uid, const char* title) {
    return std::map<std::string, std::string>{{DAXMETANAME_VFS_IAP_UID, "U:" + std::to_string(uid)},
                                              {DAXMETANAME_TITLE, std::string("t:") + title},
                                              {DAXMETANAME_ARTIST, "t:Artist"}};
  };
  const struct {
    const char* url;
    VelmoraError result;
    uint64_t track;
    uint32_t kind;
    uint32_t duration;
    std::map<std::string, std::string> pool;  ///< {"*", ...}: the track pool's own entries
    std::vector<std::string> asked;
  } kCases[] = {
      {"iaptrack://phone", DAX_OK, 0, 1, 545000, {{"*", ""}}, {}},
      {"iaptrack://phone?pid=1", DAX_OK, 0, 2, 0, {}, {}},
      {"iaptrack://phone?pid=1&uid=1001", DAX_OK, 1001, 2, 0, kFull, {"item 1001"}},
      {"iaptrack://phone?pid=1&uid=55", DAX_OK, 55, 2, 0, {{DAXMETANAME_VFS_IAP_FLAGS, "u:1048576"}}, {"item 55"}},
      {"iaptrack://phone?pid=1&uid=55&audiobook=1", DAX_OK, 55, 3, 0, {{DAXMETANAME_VFS_IAP_FLAGS, "u:1048576"}},
       {"item 55"}},
      {"iaptrack://phone?uid=1001&genius=1&radio=1", DAX_OK, 1001, 4, 0, kFull, {"item 1001"}},
      {"iaptrack://phone?pid=0&idx=0", DAXERR_INVALID_ARG, 0, 2, 0, {}, {}},
      {"iaptrack://phone?pid=0", DAXERR_INVALID_ARG, 0, 2, 0, {}, {}},
      {"iaptrack://phone?pid=0&idx=4", DAXERR_INVALID_ARG, 0, 2, 0, {}, {}},
      {"iaptrack://phone?pid=0&idx=2", DAX_OK, 0, 2, 0, queued(7, "q2"), {}},
      {"iaptrack://phone?pid=0&idx=2&uid=55", DAX_OK, 55, 2, 0,
       [&] {
         auto m = queued(7, "q2");
         m[DAXMETANAME_VFS_IAP_FLAGS] = "u:1048576";
         return m;
       }(),
       {"item 55"}},
      {"iaptrack://phone?pid=0&idx=1&uid=2002", DAX_OK, 2002, 2, 0,
       [&] {
         auto m = queued(1001, "q1");
         m[DAXMETANAME_VFS_IAP_UID] = "U:2002";
         m[DAXMETANAME_TITLE] = "t:Second";
         return m;
       }(),
       {"item 2002"}},
  };
  for (const auto& c : kCases) {
    IDaxPool* pool = nullptr;
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    size_t heard = client.Heard().size();
    DaxIAPTrackInfo info = {0xFFFF, 0, 0xFFFF, 0xFFFF};
    LogCapture log;
    EXPECT_EQ(rig.iap2.GetTrackInfo(c.url, &info, pool), c.result) << c.url;
    if (c.result == DAX_OK) {
      EXPECT_EQ(info.track_id, c.track) << c.url;
      EXPECT_EQ(info.media_type, c.kind) << c.url;
      EXPECT_EQ(info.duration_ms, c.duration) << c.url;
      EXPECT_EQ(info.vfs_type, 0x34A50521u) << c.url;
    } else {
      EXPECT_EQ(log.Count("Invalid NowPlaying index"), 1u) << c.url;
    }
    if (c.pool.count("*")) EXPECT_EQ(TrackPoolEntries(pool), TrackPoolEntries(rig.iap2.TrackPool())) << c.url;
    else EXPECT_EQ(TrackPoolEntries(pool), c.pool) << c.url;
    auto all = client.Heard();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(heard), all.end()), c.asked) << c.url;
    pool->Release();
  }
  EXPECT_EQ(rig.iap2.GetTrackInfo("iaptrack://phone?pid=0&idx=1", nullptr, nullptr), DAXERR_INVALID_ARG);
  // A client that cannot look items up, and none at all: nothing written.
  for (uint32_t flags : {2u, 0xFFu}) {
    ASSERT_EQ(rig.iap2.StopMediaLibraryInformation(), DAX_OK);
    if (flags != 0xFF) {
      ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, flags), DAX_OK);
    }
    IDaxPool* pool = nullptr;
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    EXPECT_EQ(rig.iap2.GetTrackInfo("iaptrack://phone?pid=1&uid=1001", nullptr, pool), DAX_OK) << flags;
    EXPECT_TRUE(TrackPoolEntries(pool).empty()) << flags;
    pool->Release();
    if (flags == 0xFF) {
      ASSERT_EQ(rig.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
    }
  }
}

}  // namespace
}  // namespace dax_iap_test

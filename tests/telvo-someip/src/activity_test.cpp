// The four activities on recorded callbacks and captured trace lines: what
// each record makes of the client's callbacks, and the road from a
// notification through the proxy's receive handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/internal/someip_binding/ara_com_someip_proxy_factory.h"
#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "drn/services/odometry/odometry_proxy_someip_binding.h"
#include "drn/services/positioning/positioning_proxy_someip_binding.h"
#include "drn/services/powertrain/powertrain_proxy_someip_binding.h"
#include "gnssProxyActivity.h"
#include "odometryproxyactivity.h"
#include "positioningproxyactivity.h"
#include "powertrainProxyActivity.h"
#include "tlv_builder.h"
#include "zunder/qd_log.h"

namespace {

using namespace telvo_test;
using someip_posix_common::someip::serialization::Deserializer;
namespace gnss = drn::services::gnss;

// Client double that keeps what the activities hand over. The receive handlers call it on pool
// threads while the test thread reads it, so `calls` and the payload vectors share one mutex. A
// callback with several numbers leaves one entry per number: callbackVelocity(3, 0) adds
// "velocity" twice to `calls` and 3 and 0 to `values`.
struct Recorder : ITELVOSomeipServiceCB {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<_stDRData> positions;
  std::vector<_stGnssQuality> qualities;
  std::vector<std::vector<_stSatelliteInfo>> satellites;
  // Floats are widened to double, which is exact, so a test may compare 1.5f with 1.5. A value
  // such as 0.1f would not compare equal to 0.1.
  std::vector<double> values;

  // Records the call and, under the same lock, what it carried.
  void Note(const std::string& call, const std::function<void()>& keep = nullptr) {
    // Held across both the name and `keep`, so a waiter that sees calls.size() reach n also finds
    // the nth payload stored. The mutex is not recursive: `keep` must not call Note.
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    if (keep) keep();
  }
  bool callbackSpeed(double v) override { return Value("speed", v); }
  // Value returns true, so && does not cut the chain short; it fixes the order, x before y.
  // callbackPose2D relies on the same.
  bool callbackVelocity(double x, double y) override { return Value("velocity", x) && Value("velocity", y); }
  bool callbackYawRate(const double& v) override { return Value("yawRate", v); }
  bool callbackAccelerationX(const float& v) override { return Value("accelerationX", v); }
  bool callbackAccelerationY(const float& v) override { return Value("accelerationY", v); }
  bool callbackPose2D(float x, float y, float yaw) override {
    return Value("pose2D", x) && Value("pose2D", y) && Value("pose2D", yaw);
  }
  bool callbackGnss(const _stDRData& d) override { return Position("callbackGnss", d); }
  bool callbackGnssDR(const _stDRData& d) override { return Position("callbackGnssDR", d); }
  bool callbackPositioning(const _stDRData& d) override { return Position("callbackPositioning", d); }
  bool callbackGnssQuality(const _stGnssQuality& q) override {
    Note("callbackGnssQuality", [&] { qualities.push_back(q); });
    return true;
  }
  bool callbackSatelliteInfo(const std::vector<_stSatelliteInfo>& s) override {
    Note("callbackSatelliteInfo", [&] { satellites.push_back(s); });
    return true;
  }
  bool callbackGear(uint32_t gear) override {
    // Called before Value takes the mutex, so the hook may block for a while without stopping the
    // test thread from reading the recorder.
    if (on_gear) on_gear();
    return Value("gear", gear);
  }
  // Runs on the receiving thread before a gear is recorded; set before the
  // activity subscribes.
  std::function<void()> on_gear;

  bool Value(const char* name, double v) {
    Note(name, [&] { values.push_back(v); });
    return true;
  }
  bool Position(const char* name, const _stDRData& d) {
    Note(name, [&] { positions.push_back(d); });
    return true;
  }
};

// Fixture that collects the log lines beside the recorded callbacks. A test can thus tell a record
// that was dropped silently from one that was dropped with a line, and can wait for a line when no
// callback is due.
class ActivityTest : public ::testing::Test {
 protected:
  // The sink gets this fixture as its context, so it has to be installed anew for each test.
  void SetUp() override { qd_log_set_sink(&ActivityTest::Sink, this); qd_log_set_threshold(0); }
  void TearDown() override {
    // The sink must go before the fixture does, since its context points here. TearDown runs after
    // the locals of the test body are destroyed, so lines written while an activity is being
    // destroyed still arrive.
    qd_log_set_sink(nullptr, nullptr);
    qd_log_set_threshold(128);
  }
  // Static because the logger takes a plain function; the fixture comes back through `context`. It
  // runs on the thread that logs, which may be a pool worker. The two expectations hold each
  // captured line to category 0x800 and subcategory 0.
  static void Sink(void* context, int level, int category, int subcategory, const char*, const char* text) {
    auto* self = static_cast<ActivityTest*>(context);
    std::lock_guard<std::mutex> lock(self->lines_mutex_);
    self->lines_.push_back({level, std::string(text)});
    EXPECT_EQ(0x800, category);
    EXPECT_EQ(0, subcategory);
  }
  // Counts the lines that contain `text`, not the occurrences: a line with the text twice adds 1.
  // It takes lines_mutex_ itself, so a caller that already holds that mutex would deadlock.
  std::size_t Lines(const std::string& text) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.second.find(text) != std::string::npos;
    return n;
  }
  std::mutex lines_mutex_;
  std::vector<std::pair<int, std::string>> lines_;
  // A fixture member, so that it outlives the activities in the test bodies, which keep its
  // address.
  Recorder recorder_;
};

// Builds a record in which each value carries value type 4, the one the activity takes over for
// these fields. The numbers differ from field to field, for instance 13.0 for speed2D and 13.5 for
// speed3D, so that a swapped assignment shows up in the checks.
gnss::DT_positions_struct PhysicalPosition(std::uint32_t type) {
  gnss::DT_positions_struct p;
  p.type = type;
  p.messageCounter = 9u;
  // Generic because the members differ in type: double, float and unsigned values pass through the
  // same lambda.
  auto set = [](auto& value, auto& value_type, auto v) {
    value = v;
    value_type = 4u;
  };
  set(p.latitude, p.latitudeValueType, 48.5);
  set(p.longitude, p.longitudeValueType, 11.5);
  set(p.altitudeMeanSeaLevel, p.altitudeMeanSeaLevelValueType, 500.0f);
  set(p.altitudeWGS84, p.altitudeWGS84ValueType, 547.0f);
  set(p.yawAngle, p.yawAngleValueType, 90.0f);
  set(p.speed2D, p.speed2DValueType, 13.0f);
  set(p.speed3D, p.speed3DValueType, 13.5f);
  set(p.accuracyHorizontal, p.accuracyHorizontalValueType, 2.0f);
  set(p.accuracyVertical, p.accuracyVerticalValueType, 3.0f);
  set(p.accuracyYawAngle, p.accuracyYawAngleValueType, 1.0f);
  set(p.accuracySpeed3D, p.accuracySpeed3DValueType, 0.5f);
  set(p.preciseLocalTimeSeconds, p.preciseLocalTimeSecondsValueType, 1700000000u);
  return p;
}

// Type 1 goes to callbackGnss and the other types tried here to callbackGnssDR, among them 0 and
// 7, so the second callback is the fallback and not a match on 2.
TEST_F(ActivityTest, GnssPositionsByType) {
  GnssProxyActivity activity(&recorder_);
  struct Case {
    std::uint32_t type;
    const char* callback;
  };
  for (const Case& c : {Case{1, "callbackGnss"}, Case{2, "callbackGnssDR"}, Case{0, "callbackGnssDR"},
                        Case{7, "callbackGnssDR"}}) {
    // Called directly, the update runs the client's callback before it returns, so the recorder
    // can be read without waiting or locking.
    activity.updatePositioningMessage(PhysicalPosition(c.type));
    EXPECT_EQ(c.callback, recorder_.calls.back());
  }
  // The first position is the one of type 1; the other three were built with the same field
  // values.
  const _stDRData& d = recorder_.positions.front();
  EXPECT_EQ(1700000000u, d.preciseLocalTimeSeconds);
  EXPECT_EQ(48.5, d.latitude);
  EXPECT_EQ(11.5, d.longitude);
  EXPECT_EQ(547.0f, d.altitudeWGS84);
  EXPECT_EQ(500.0f, d.altitudeMeanSeaLevel);
  EXPECT_EQ(90.0f, d.headingYawAngle);
  EXPECT_EQ(13.0f, d.speed2D);
  EXPECT_EQ(13.5f, d.speed3D);
  EXPECT_EQ(0.0f, d.accuracySpeed3D);  // never filled by the GNSS activity
  EXPECT_EQ(2.0f, d.accuracyHorizontal);
  EXPECT_EQ(3.0f, d.accuracyVertical);
  EXPECT_EQ(1.0f, d.accuracyYawAngle);
  EXPECT_EQ(4u, Lines("[SOMEIP]type = "));
}

TEST_F(ActivityTest, GnssPositionValueTypesAndMissingType) {
  GnssProxyActivity activity(&recorder_);
  gnss::DT_positions_struct logical = PhysicalPosition(1);
  // With value type 3 instead of 4 the latitude is passed over: the client still gets the record,
  // but with latitude 0, and no latitude line is written.
  logical.latitudeValueType = 3u;
  activity.updatePositioningMessage(logical);
  EXPECT_EQ(0.0, recorder_.positions.back().latitude);
  EXPECT_EQ(0u, Lines("latitude:"));
  gnss::DT_positions_struct untyped = PhysicalPosition(1);
  untyped.type.reset();
  // Drops the lines of the first record, so that the zero below speaks for the untyped one alone.
  lines_.clear();
  activity.updatePositioningMessage(untyped);
  EXPECT_EQ(0u, lines_.size());
  // The one call is that of the first record; without a type the second reached neither the log
  // nor the client.
  EXPECT_EQ(1u, recorder_.calls.size());
}

// The two good samples differ in satsInUseValueType alone: with 3 the count of 7 arrives as 0,
// with 1 it arrives as 7. satsInView is taken with value type 4.
TEST_F(ActivityTest, GnssQualityAndSatellites) {
  GnssProxyActivity activity(&recorder_);
  gnss::DT_positionsQuality_struct quality;
  quality.positionType = 1u;
  quality.qualityValue33 = 0u;
  quality.satsInUse = 7u;
  quality.satsInView = 9u;
  quality.satsInViewValueType = 4u;
  quality.statusFixType = 3u;
  quality.satsInUseValueType = 3u;
  activity.updatePositioningQualityMessage(quality);
  quality.satsInUseValueType = 1u;
  activity.updatePositioningQualityMessage(quality);
  // Asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(2u, recorder_.qualities.size());
  EXPECT_EQ(0u, recorder_.qualities[0].satsInUse);
  EXPECT_EQ(7u, recorder_.qualities[1].satsInUse);
  EXPECT_EQ(9u, recorder_.qualities[1].satsInView);
  EXPECT_EQ(3u, recorder_.qualities[1].statusFixType);
  // A quality record without positionType is malformed.
  gnss::DT_positionsQuality_struct malformed = quality;
  malformed.positionType.reset();
  // On a direct call the exception reaches the caller. On the way through the proxy the same gap
  // ends as a log line, which GnssThroughTheProxy checks.
  EXPECT_THROW(activity.updatePositioningQualityMessage(malformed), std::runtime_error);
  // Still two: the exception comes before the client is called, so no half-filled quality is
  // handed over.
  EXPECT_EQ(2u, recorder_.qualities.size());
}

// Two gates in a row: posType 2 ends before the type line is written, while statusGNSS 0 ends
// after it but before the client is called. The type line therefore tells which gate stopped a
// record.
TEST_F(ActivityTest, PositioningGating) {
  PositioningProxyActivity activity(&recorder_);
  struct Case {
    const char* name;
    std::uint32_t pos_type;
    std::uint32_t system;
    std::uint32_t gnss_status;
    bool type_line;
    bool called;
  };
  const Case cases[] = {
      {"map matched", 2, 1, 1, false, false},
      {"GNSS status 0", 1, 1, 0, true, false},
      {"dead reckoned", 1, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are cleared for each case, since the counts below are meant per record.
    lines_.clear();
    recorder_.calls.clear();
    drn::services::positioning::DT_positions_struct p;
    p.posType = c.pos_type;
    p.statusSystem = c.system;
    p.statusGNSS = c.gnss_status;
    activity.updatePositioningMessage(p);
    EXPECT_EQ(c.type_line ? 1u : 0u, Lines("[SOMEIP]posType = "));
    EXPECT_EQ(c.called ? 1u : 0u, recorder_.calls.size());
  }
  const _stDRData zero{};
  // The record carried only its type and status members, so everything handed on must be zero.
  // Comparing the bytes covers all fields at once, including one added to the struct later.
  EXPECT_EQ(0, std::memcmp(&zero, &recorder_.positions.back(), sizeof zero));
}

// A gear is forwarded when active is greater than shiftlock, with an absent member counting as 0.
// Active 1 and shiftlock 0 forwards gear 4; 1 and 1 forwards nothing. With shiftlock and gear both
// absent, 1 > 0 still holds and gear 0 is forwarded.
TEST_F(ActivityTest, PowertrainGearRule) {
  PowertrainProxyActivity activity(&recorder_);
  struct Case {
    const char* name;
    int active;     // -1 absent
    int shiftlock;  // -1 absent
    int gear;       // -1 absent
    int forwarded;  // -1 none
  };
  const Case cases[] = {
      {"active, not locked", 1, 0, 4, 4},   {"locked", 1, 1, 4, -1},       {"no lock, no gear", 1, -1, -1, 0},
      {"active absent", -1, 0, 4, -1},       {"all absent", -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.calls.clear();
    recorder_.values.clear();
    drn::services::powertrain::DT_displayValues_struct d;
    // A member is assigned only when the case gives it a value; otherwise it stays unset, which is
    // not the same input as false or 0.
    if (c.active >= 0) d.active = c.active == 1;
    if (c.shiftlock >= 0) d.shiftlock = c.shiftlock == 1;
    if (c.gear >= 0) d.gearShiftPosition = static_cast<std::uint32_t>(c.gear);
    activity.updateDisplayValueMessage(d);
    // Gear 0 is a valid result, so "nothing forwarded" needs the separate value -1.
    if (c.forwarded < 0) {
      EXPECT_TRUE(recorder_.calls.empty());
    } else {
      ASSERT_EQ(1u, recorder_.values.size());
      EXPECT_EQ(c.forwarded, recorder_.values[0]);
    }
  }
  // Only the case with all members absent gives this line. It shows that a record that forwards no
  // gear is logged all the same; "active absent" differs from it by its gear 4.
  EXPECT_EQ(1u, Lines("[SOMEIP][Powertrain] id:0 shiftlock:0, active:0 gear:0(p:1|R:2|N:3|D:4|S:5) recuperation:0\n"));
}

// The road through the proxy: notifications delivered to the binding reach
// the activity's handlers on the runtime's pool; a record without a member
// the activity requires is dropped with a line and the next one still goes.
class RecordingClientManager : public ara::com::internal::someip_binding::AraComSomeIpBindingClientManagerInterface {
 public:
  std::uint16_t RequestClientId() override { return 1; }
  void RegisterProxyBinding(const ara::com::internal::someip_binding::ProxyBindingIdentity&,
                            std::shared_ptr<ara::com::internal::someip_binding::AraComSomeIpProxyInterface> b) override {
    // There is one slot: a second registration replaces the first, and DeRegisterProxyBinding
    // empties it whatever identity it is given. Use one manager per proxy.
    binding = std::move(b);
  }
  void DeRegisterProxyBinding(const ara::com::internal::someip_binding::ProxyBindingIdentity&) override { binding.reset(); }
  // Keeps the event ids in the order of the calls. UnsubscribeEvent takes nothing out again, so
  // the list is a history and not the current state.
  void SubscribeEvent(std::uint16_t, std::uint16_t, std::uint16_t e) override { subscribed.push_back(e); }
  void UnsubscribeEvent(std::uint16_t, std::uint16_t, std::uint16_t) override {}
  bool SendMethodRequest(std::uint16_t, ara_common::memory::MemoryBufferPtr) override { return true; }
  std::shared_ptr<ara::com::internal::someip_binding::AraComSomeIpProxyInterface> binding;
  std::vector<std::uint16_t> subscribed;
};

// Waits until `condition` holds (the pool has two workers, so a marker task
// is no proof that an earlier task has finished).
bool WaitFor(const std::function<bool()>& condition) {
  // Gives up after about 10 s (2000 times 5 ms), so a notification that never arrives fails the
  // test instead of hanging it. The condition is evaluated once more after the loop, so it must be
  // free of side effects and stay true once it holds.
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

// Queues a marker and blocks until a worker has run it. With two workers an earlier task may still
// be running at that moment, so use WaitFor where a certain result is needed.
void DrainPool() {
  struct Marker : ara::com::internal::Task {
    explicit Marker(std::promise<void>& p) : Task(nullptr), promise(p) {}
    void Run() override { promise.set_value(); }
    // Refers to `done` in the enclosing function, which stays alive because the function waits for
    // the marker.
    std::promise<void>& promise;
  };
  std::promise<void> done;
  ara::com::Runtime::getInstance().RequestThreadPoolAssignment("", ara::com::InstanceIdentifier::ParseString("")).AddTask(
      new Marker(done));
  done.get_future().wait();
}

TEST_F(ActivityTest, GnssThroughTheProxy) {
  // Manager and resources are declared ahead of the factory built on them, and the factory ahead
  // of the activity whose proxy handle points to it; destruction in reverse order keeps each one
  // alive for its users.
  RecordingClientManager client_manager;
  gnss::resources::GNSSResourceManager resources;
  ara::com::internal::someip_binding::AraComSomeIpProxyFactory<gnss::resources::GNSSProxyResourceManager,
                                                               gnss::proxy::GNSSProxy,
                                                               gnss::internal::someip_binding::GNSSProxySomeIpBinding>
      factory(client_manager, resources.GetProxyResourceManager());
  GnssProxyActivity without_proxy(&recorder_);
  without_proxy.subscribe();
  // Without a proxy, subscribe() returns without asking for a single event.
  EXPECT_TRUE(client_manager.subscribed.empty());

  auto activity = std::make_shared<GnssProxyActivity>(&recorder_);
  activity->m_proxy = std::make_shared<gnss::proxy::GNSSProxy>(ara::com::HandleType(ara::com::InstanceIdentifier(1), &factory));
  activity->subscribe();
  // The order counts too: vectors are compared element by element, so subscribing the same events
  // in another order would fail here.
  EXPECT_EQ((std::vector<std::uint16_t>{0xC010, 0xC020, 0xC030}), client_manager.subscribed);

  ara::com::internal::someip_binding::SomeIpMessageHeader header;
  header.service_id_ = 0x601C;
  // For a notification the method id carries the event, so the later deliveries reuse this header
  // and change just this field.
  header.method_id_ = 0xC030;
  // One quality sample: a record without positionType, then a good one.
  const Bytes good = Cat({Item(2, 0, U32(1)), Item(2, 11, U32(3)), Item(2, 33, U32(0))});
  // Item's first argument goes with the width of the payload: 0 with U8, 2 with U32 and F32, 3
  // with F64. The second is the member's id; this record lacks id 0, positionType.
  const Bytes bad = Cat({Item(2, 11, U32(2)), Item(2, 33, U32(0))});
  // The malformed record comes first, so the good one arrives only if the handler carries on after
  // a drop.
  client_manager.binding->HandleEventNotification(header, Deserializer(Array({Sized(bad), Sized(good)})));
  // One call is enough to wait for: the records are handled in order, so once the second has been
  // recorded, the drop line of the first is already there.
  ASSERT_TRUE(WaitFor([this] {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.calls.size() == 1;
  }));
  ASSERT_EQ(1u, recorder_.qualities.size());
  EXPECT_EQ(3u, recorder_.qualities[0].statusFixType);
  EXPECT_EQ(1u, Lines("positionsQuality record without a required member dropped: bad_optional_access"));

  // Satellites: a batch without GNSS ids calls nothing; the next batch is its own list.
  header.method_id_ = 0xC020;
  client_manager.binding->HandleEventNotification(header, Deserializer(Array({Sized(Item(2, 0, U32(5)))})));
  // No callback is due for this batch, so the end line is the sign that the handler has got
  // through it.
  ASSERT_TRUE(WaitFor([this] { return Lines("[SOMEIP]posGnssSatInfos end") == 1; }));
  EXPECT_EQ(1u, Lines("[SOMEIP][SAL] posGnssSatInfos size:0\n"));
  EXPECT_TRUE(recorder_.satellites.empty());
  client_manager.binding->HandleEventNotification(
      header, Deserializer(Array({Sized(Cat({Item(2, 0, U32(5)), Item(2, 3, U32(1))})),
                                  Sized(Cat({Item(2, 0, U32(6)), Item(2, 3, U32(2))}))})));
  // The captured lines add up over the test, hence 2 for the second batch. The end line follows
  // the client's callback, so the list can be read as soon as it appears.
  ASSERT_TRUE(WaitFor([this] { return Lines("[SOMEIP]posGnssSatInfos end") == 2; }));
  // One list, since the batch without GNSS ids left none, and it holds just the satellites 5 and 6
  // of its own batch.
  ASSERT_EQ(1u, recorder_.satellites.size());
  ASSERT_EQ(2u, recorder_.satellites[0].size());
  EXPECT_EQ(6u, recorder_.satellites[0][1].satelliteNo);
  EXPECT_EQ(2u, recorder_.satellites[0][1].satInfoGNSSID);

  activity->unSubscribe();
  EXPECT_EQ(1u, Lines("[SOMEIP][Gnss]unSubscribe"));
  activity.reset();
}

TEST_F(ActivityTest, OdometryEntries) {
  RecordingClientManager client_manager;
  drn::services::odometry::resources::OdometryResourceManager resources;
  ara::com::internal::someip_binding::AraComSomeIpProxyFactory<
      drn::services::odometry::resources::OdometryProxyResourceManager, drn::services::odometry::proxy::OdometryProxy,
      drn::services::odometry::internal::someip_binding::OdometryProxySomeIpBinding>
      factory(client_manager, resources.GetProxyResourceManager());
  OdometryProxyActivity activity(&recorder_);
  activity.m_proxy = std::make_shared<drn::services::odometry::proxy::OdometryProxy>(
      ara::com::HandleType(ara::com::InstanceIdentifier(1), &factory));
  activity.subscribe();
  // Velocities (0xC020) are not among the events the activity subscribes, so the test has to
  // subscribe them itself further down.
  EXPECT_EQ((std::vector<std::uint16_t>{0xC010, 0xC060, 0xC070}), client_manager.subscribed);
  ara::com::internal::someip_binding::SomeIpMessageHeader header;
  header.service_id_ = 0x6017;
  header.method_id_ = 0xC010;
  // speeds: without confidence (init, invalid line, still forwarded); without type (dropped); 1500 km/h valid
  client_manager.binding->HandleEventNotification(
      header, Deserializer(Array({Sized(Cat({Item(2, 0, U32(1)), Item(2, 1, F32(50.0f))})),
                                  Sized(Item(2, 1, F32(60.0f))),
                                  Sized(Cat({Item(2, 0, U32(1)), Item(2, 1, F32(1500.0f)), Item(2, 2, U32(0))}))})));
  // Two calls from three records, as the one without a type is dropped. Waiting here also fixes
  // the order: the pool has two workers, so a notification of another event sent at once might be
  // handled alongside this one.
  ASSERT_TRUE(WaitFor([this] {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.calls.size() == 2;
  }));
  header.method_id_ = 0xC060;
  // accelerations: type 2 without variance goes to Y with variance 0
  client_manager.binding->HandleEventNotification(
      header, Deserializer(Array({Sized(Cat({Item(2, 0, U32(2)), Item(2, 2, F32(1.5f)), Item(2, 4, U32(0))}))})));
  ASSERT_TRUE(WaitFor([this] {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.calls.size() == 3;
  }));
  EXPECT_EQ((std::vector<std::string>{"speed", "speed", "accelerationY"}), recorder_.calls);
  // The speed without confidence is logged as invalid and still reaches the client; the absent
  // confidence shows as 2 in the log.
  EXPECT_EQ((std::vector<double>{50.0, 1500.0, 1.5}), recorder_.values);
  EXPECT_EQ(1u, Lines("[SOMEIP]speed confidence = 2 (valid:0"));
  EXPECT_EQ(1u, Lines("[SOMEIP]invalid speed = 50.000000 km/h"));
  EXPECT_EQ(1u, Lines("[SOMEIP]speed = 1500.000000 km/h"));
  EXPECT_EQ(1u, Lines("speeds record without a required member dropped: bad_optional_access"));
  EXPECT_EQ(1u, Lines("[SOMEIP]accelerY = 1.500000m/s^2 ((min,Mmx) : -661.00 ~ 661.00), variance = 0.000000"));

  // velocities and pose2D hand on the values, not their variances
  header.method_id_ = 0xC020;
  client_manager.binding->HandleEventNotification(
      header, Deserializer(Array({Sized(Cat({Item(2, 0, U32(0)), Item(2, 2, F32(3.0f)), Item(2, 3, F32(0.1f))}))})));
  // No receive handler is set for velocities, so the sample stays in the cache, which has room for
  // one, until the test calls the callback by hand.
  activity.m_proxy->velocities.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  client_manager.binding->HandleEventNotification(
      header, Deserializer(Array({Sized(Cat({Item(2, 0, U32(0)), Item(2, 2, F32(3.0f)), Item(2, 3, F32(0.1f))}))})));
  DrainPool();
  // Leaves out the speeds and the acceleration from above, so that the comparison covers the
  // velocities alone.
  recorder_.values.clear();
  activity.velocitiesEventCallback();
  // Type 0 fills x with 3.0 and leaves y at 0. The 0.1 in item 3 is the variance and must not turn
  // up. A single pair also shows that one sample was handled, though two were delivered.
  EXPECT_EQ((std::vector<double>{3.0, 0.0}), recorder_.values);
  activity.unSubscribe();
  // Undoes the test's own subscription, which is not one of those the activity made.
  activity.m_proxy->velocities.Unsubscribe();
}

// A client that overrides nothing takes every callback and ignores it.
TEST_F(ActivityTest, ClientWithoutOverridesAcceptsEveryCallback) {
  // That this struct compiles shows that the interface has a default for each of its callbacks; a
  // new pure virtual one would break the build here.
  struct Bare : ITELVOSomeipServiceCB {};
  Bare bare;
  ITELVOSomeipServiceCB& client = bare;
  const _stDRData position{};
  const double yaw_rate = 0.5;
  const float acceleration = 1.0f;
  // The chain stops at the first callback that returns false, so a failure does not tell which one
  // it was; split it up to find out.
  EXPECT_TRUE(client.callbackSpeed(1.0) && client.callbackVelocity(1.0, 2.0) && client.callbackYawRate(yaw_rate) &&
              client.callbackReserved() && client.callbackAccelerationX(acceleration) &&
              client.callbackAccelerationY(acceleration) && client.callbackPose2D(1, 2, 3) &&
              client.callbackGnss(position) && client.callbackGnssDR(position) &&
              client.callbackGnssQuality(_stGnssQuality{}) && client.callbackSatelliteInfo({}) &&
              client.callbackPositioning(position) && client.callbackGear(4));
}

// Without a proxy, subscribing, unsubscribing and the receive handlers touch
// nothing.
TEST_F(ActivityTest, EveryActivityWithoutProxySubscribesNothing) {
  // m_proxy is left unset in all four, so subscribing and the handlers called below must check for
  // it before they use it.
  GnssProxyActivity gnss_activity(&recorder_);
  PositioningProxyActivity positioning_activity(&recorder_);
  OdometryProxyActivity odometry_activity(&recorder_);
  PowertrainProxyActivity powertrain_activity(&recorder_);
  gnss_activity.subscribe();
  positioning_activity.subscribe();
  odometry_activity.subscribe();
  powertrain_activity.subscribe();
  gnss_activity.positionsEventCallback();
  positioning_activity.positionsEventCallback();
  odometry_activity.speedEventCallback();
  powertrain_activity.displayValuesEventCallback();
  odometry_activity.unSubscribe();
  EXPECT_TRUE(recorder_.calls.empty());
  // The line is written even though there was no proxy to unsubscribe from.
  EXPECT_EQ(1u, Lines("[SOMEIP][Odometry]unSubscribe"));
}

// A proxy of one service on a recording client manager, and delivery of its
// notifications as the runtime's receiving thread would.
template <typename ResourceManager, typename ProxyResources, typename Proxy, typename Binding>
struct ProxyRoad {
  // The order of the members matters: the factory's initialiser uses the manager and the
  // resources, so both must be declared before it.
  RecordingClientManager client_manager;
  ResourceManager resources;
  ara::com::internal::someip_binding::AraComSomeIpProxyFactory<ProxyResources, Proxy, Binding> factory{
      client_manager, resources.GetProxyResourceManager()};

  std::shared_ptr<Proxy> MakeProxy() {
    // The handle holds the address of this object's factory, so a road must stay where it is and
    // outlive its proxies. The tests declare it before the activity for that reason.
    return std::make_shared<Proxy>(ara::com::HandleType(ara::com::InstanceIdentifier(1), &factory));
  }
  void Deliver(std::uint16_t event, const Bytes& payload) {
    ara::com::internal::someip_binding::SomeIpMessageHeader header;
    header.service_id_ = Binding::kServiceId;
    header.method_id_ = event;
    // `binding` is empty until a proxy's binding has registered itself, so MakeProxy has to come
    // before the first Deliver.
    client_manager.binding->HandleEventNotification(header, Deserializer(payload));
  }
};

TEST_F(ActivityTest, GnssRecordsOfOneSampleAndSuccessiveSatelliteBatches) {
  ProxyRoad<gnss::resources::GNSSResourceManager, gnss::resources::GNSSProxyResourceManager, gnss::proxy::GNSSProxy,
            gnss::internal::someip_binding::GNSSProxySomeIpBinding>
      road;
  auto activity = std::make_shared<GnssProxyActivity>(&recorder_);
  activity->m_proxy = road.MakeProxy();
  activity->subscribe();
  // Takes the recorder's mutex, so it must not be called with that lock already held.
  auto count = [this] {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.calls.size();
  };
  // Three records: all physical, only latitude and longitude (type 2), only
  // a type; each starts from zeros.
  const Bytes physical = Cat({Item(2, 0, U32(1)), Item(3, 2, F64(48.5)), Item(2, 3, U32(4)), Item(3, 4, F64(11.5)),
                              Item(2, 5, U32(4)), Item(2, 14, F32(13.0f)), Item(2, 15, U32(4))});
  // The speed of 9.0 comes with value type 3, not 4, and so must not reach the client.
  const Bytes lat_long = Cat({Item(2, 0, U32(2)), Item(3, 2, F64(48.25)), Item(2, 3, U32(4)), Item(3, 4, F64(11.25)),
                              Item(2, 5, U32(4)), Item(2, 14, F32(9.0f)), Item(2, 15, U32(3))});
  road.Deliver(0xC010, Array({Sized(physical), Sized(lat_long), Sized(Item(2, 0, U32(1)))}));
  ASSERT_TRUE(WaitFor([&] { return count() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"callbackGnss", "callbackGnssDR", "callbackGnss"}), recorder_.calls);
  EXPECT_EQ(13.0f, recorder_.positions[0].speed2D);
  _stDRData only_lat_long{};
  only_lat_long.latitude = 48.25;
  only_lat_long.longitude = 11.25;
  // Apart from the two coordinates everything must be zero: neither this record's own speed of 9.0
  // nor the 13.0 of the record before it may show.
  EXPECT_EQ(0, std::memcmp(&only_lat_long, &recorder_.positions[1], sizeof only_lat_long));
  const _stDRData zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &recorder_.positions[2], sizeof zero));

  // Two batches of satellites: two lists, the second without the first's.
  road.Deliver(0xC020, Array({Sized(Cat({Item(2, 0, U32(5)), Item(2, 3, U32(1))})),
                              Sized(Cat({Item(2, 0, U32(6)), Item(2, 3, U32(2))}))}));
  // The two satellites add a single call, from 3 to 4, because a batch is handed over as one list.
  ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
  // The GNSS id is present with value 0. Such a satellite is listed, whereas one without the id is
  // not: presence decides, not the value.
  road.Deliver(0xC020, Array({Sized(Cat({Item(2, 0, U32(7)), Item(2, 3, U32(0)), Item(2, 7, U32(40)), Item(2, 8, U32(4))}))}));
  ASSERT_TRUE(WaitFor([&] { return count() == 5; }));
  ASSERT_EQ(2u, recorder_.satellites.size());
  ASSERT_EQ(2u, recorder_.satellites[0].size());
  ASSERT_EQ(1u, recorder_.satellites[1].size());
  EXPECT_EQ(7u, recorder_.satellites[1][0].satelliteNo);
  EXPECT_EQ(40u, recorder_.satellites[1][0].satInfoSNR);
  activity->unSubscribe();
  activity.reset();
}

TEST_F(ActivityTest, PositioningDropsThenDeliversAndLeavesGnssOnlyFieldsZero) {
  PositioningProxyActivity activity(&recorder_);
  drn::services::positioning::DT_positions_struct dropped;
  dropped.posType = 2u;
  dropped.statusSystem = 1u;
  dropped.statusGNSS = 1u;
  activity.updatePositioningMessage(dropped);
  EXPECT_TRUE(recorder_.calls.empty());
  // A record stopped by its posType leaves no trace at all, not even a type line.
  EXPECT_TRUE(lines_.empty());

  // Starts from the dropped record and changes posType from 2 to 1; with the status members the
  // same, that is what lets it through.
  drn::services::positioning::DT_positions_struct position = dropped;
  position.posType = 1u;
  position.latitude = 48.5;
  position.longitude = 11.5;
  position.headingYawAngle = 90.0f;
  position.speed3D = 12.5f;
  position.accuracySpeed3D = 0.5f;
  activity.updatePositioningMessage(position);
  ASSERT_EQ((std::vector<std::string>{"callbackPositioning"}), recorder_.calls);
  const _stDRData& d = recorder_.positions[0];
  EXPECT_EQ(48.5, d.latitude);
  EXPECT_EQ(12.5f, d.speed3D);
  EXPECT_EQ(0.5f, d.accuracySpeed3D);
  // The fields from here on have no source in a positioning record and must arrive as zero, not as
  // leftovers.
  EXPECT_EQ(0u, d.preciseLocalTimeSeconds);
  EXPECT_EQ(0.0f, d.speed2D);
  EXPECT_EQ(0.0f, d.accuracyYawAngle);
  // The heading line has no line break of its own.
  std::lock_guard<std::mutex> lock(lines_mutex_);
  std::size_t headings = 0;
  for (const auto& line : lines_) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.second.rfind("[SOMEIP]headingYawAngle = ", 0) != 0) continue;
    ++headings;
    // The whole line is compared, so a line break at its end would fail here.
    EXPECT_EQ("[SOMEIP]headingYawAngle = 90.000000/90.000000", line.second);
  }
  // Without this count the loop would also pass if no heading line had been written.
  EXPECT_EQ(1u, headings);
}

TEST_F(ActivityTest, OdometryEntriesInArrivalOrder) {
  namespace odometry = drn::services::odometry;
  ProxyRoad<odometry::resources::OdometryResourceManager, odometry::resources::OdometryProxyResourceManager,
            odometry::proxy::OdometryProxy, odometry::internal::someip_binding::OdometryProxySomeIpBinding>
      road;
  OdometryProxyActivity activity(&recorder_);
  activity.m_proxy = road.MakeProxy();
  activity.subscribe();
  auto count = [this] {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.calls.size();
  };
  // angularRates: type 1 with confidence 3 (invalid, still forwarded), one
  // without variance (skipped), one valid.
  road.Deliver(0xC070, Array({Sized(Cat({Item(2, 0, U32(1)), Item(2, 2, F32(0.5f)), Item(2, 3, F32(0.01f)),
                                         Item(2, 4, U32(3))})),
                              Sized(Cat({Item(2, 0, U32(0)), Item(2, 2, F32(0.75f)), Item(2, 4, U32(0))})),
                              Sized(Cat({Item(2, 0, U32(0)), Item(2, 2, F32(0.25f)), Item(2, 3, F32(0.01f)),
                                         Item(2, 4, U32(0))}))}));
  // Two calls from three records: the one without variance is skipped, while the one with
  // confidence 3 is logged as invalid and forwarded all the same.
  ASSERT_TRUE(WaitFor([&] { return count() == 2; }));
  EXPECT_EQ(1u, Lines("[SOMEIP]invalid yawRate = 0.500000 rad/s"));
  EXPECT_EQ(1u, Lines("[SOMEIP]yawRate = 0.250000 rad/s"));
  // Two samples of three speeds: six calls in arrival order.
  for (float base : {10.0f, 20.0f}) {
    road.Deliver(0xC010, Array({Sized(Cat({Item(2, 0, U32(1)), Item(2, 1, F32(base + 1)), Item(2, 2, U32(0))})),
                                Sized(Cat({Item(2, 0, U32(1)), Item(2, 1, F32(base + 2)), Item(2, 2, U32(0))})),
                                Sized(Cat({Item(2, 0, U32(1)), Item(2, 1, F32(base + 3)), Item(2, 2, U32(0))}))}));
    // The two yaw rates plus three speeds make 5, then 8. Waiting for each sample before the next
    // is sent makes the expected order 11, 12, 13, 21, 22, 23 independent of the pool.
    ASSERT_TRUE(WaitFor([&] { return count() == (base == 10.0f ? 5u : 8u); }));
  }
  EXPECT_EQ((std::vector<double>{0.5, 0.25, 11, 12, 13, 21, 22, 23}), recorder_.values);
  // Fields the activity does not subscribe never reach the client.
  const std::size_t calls = count();
  // None of these four is in the activity's subscription list (0xC010, 0xC060, 0xC070). `calls`
  // was taken before they are delivered, so a stray callback would show in the comparison below.
  for (std::uint16_t event : {0xC020, 0xC030, 0xC040, 0xC050}) {
    road.Deliver(event, Array({Sized(Cat({Item(2, 0, U32(0)), Item(2, 2, F32(1.0f)), Item(2, 3, F32(1.0f))}))}));
  }
  DrainPool();
  // An Update without a new sample writes nothing and calls nothing.
  lines_.clear();
  activity.speedEventCallback();
  activity.angularRatesEventCallback();
  activity.accelerationsEventCallback();
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(calls, count());
  activity.unSubscribe();
}

TEST_F(ActivityTest, PowertrainLinesAndGearsInArrivalOrder) {
  namespace powertrain = drn::services::powertrain;
  // Has no proxy; the update methods can be called directly, and their lines are then complete on
  // return.
  PowertrainProxyActivity direct(&recorder_);
  powertrain::DT_notifications_struct typed_only;
  typed_only.type = 3u;
  direct.updateNotificationsMessage(typed_only);
  // A notification that carries nothing but its type is not worth a line, unlike a display value
  // record, which is logged even when empty.
  EXPECT_TRUE(lines_.empty());
  powertrain::DT_status_struct state_only;
  state_only.powertrainAndPropulsionState = 6u;
  direct.updateStatusMessage(state_only);
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ("[SOMEIP][Powertrain] propulsionState:6\n", lines_[0].second);

  ProxyRoad<powertrain::resources::PowertrainResourceManager, powertrain::resources::PowertrainProxyResourceManager,
            powertrain::proxy::PowertrainProxy, powertrain::internal::someip_binding::PowertrainProxySomeIpBinding>
      road;
  PowertrainProxyActivity activity(&recorder_);
  activity.m_proxy = road.MakeProxy();
  activity.subscribe();
  lines_.clear();
  auto display_lines = [this] { return Lines("[SOMEIP][Powertrain] id:"); };
  // Two samples of two entries: four lines, gears where active > shiftlock.
  road.Deliver(0xC020, Array({Sized(Cat({Item(2, 1, U32(4)), Item(0, 3, U8(1)), Item(0, 4, U8(0))})),
                              Sized(Cat({Item(2, 1, U32(2)), Item(0, 3, U8(1)), Item(0, 4, U8(1))}))}));
  // The first sample gives two lines but one gear: active 1 and shiftlock 0 forwards 4, while 1
  // and 1 holds back the 2.
  ASSERT_TRUE(WaitFor([&] { return display_lines() == 2; }));
  // The first entry has no shiftlock, which counts as 0, so its gear 1 is forwarded, followed by
  // gear 3 of the second.
  road.Deliver(0xC020, Array({Sized(Cat({Item(2, 1, U32(1)), Item(0, 3, U8(1))})),
                              Sized(Cat({Item(2, 1, U32(3)), Item(0, 3, U8(1)), Item(0, 4, U8(0))}))}));
  ASSERT_TRUE(WaitFor([&] { return display_lines() == 4; }));
  // The gear of the last entry follows its line.
  ASSERT_TRUE(WaitFor([this] {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.values.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    EXPECT_EQ((std::vector<double>{4, 1, 3}), recorder_.values);
  }
  lines_.clear();
  // The samples have been used up, so calling the handlers again must neither repeat a line nor
  // write an empty one.
  activity.displayValuesEventCallback();
  activity.notificationsEventCallback();
  activity.statusEventCallback();
  EXPECT_TRUE(lines_.empty());
  activity.unSubscribe();
}

// An activity goes while its receive handler is inside the client's
// callback with a second record still to do: the destruction waits for the
// handler, which finishes its batch on a whole activity.
TEST_F(ActivityTest, DestructionWaitsForAReceiveHandlerUnderWay) {
  namespace powertrain = drn::services::powertrain;
  ProxyRoad<powertrain::resources::PowertrainResourceManager, powertrain::resources::PowertrainProxyResourceManager,
            powertrain::proxy::PowertrainProxy, powertrain::internal::someip_binding::PowertrainProxySomeIpBinding>
      road;
  // Held by unique_ptr so that the destroyer thread can end its life at a chosen moment. The road
  // is declared before it and outlives it.
  auto activity = std::make_unique<PowertrainProxyActivity>(&recorder_);
  std::promise<void> entered;
  // Atomic because the destroyer thread writes these two flags while the pool thread reads them
  // inside the hook.
  std::atomic<bool> destroying{false};
  std::atomic<bool> destroyed{false};
  bool first = true;
  recorder_.on_gear = [&] {
    // The second gear goes straight through. Setting the promise a second time would throw, so the
    // hook must do its work once; a plain bool will do, as one handler run goes through both
    // records.
    if (!first) return;
    first = false;
    entered.set_value();
    // Holds the handler inside the client's callback until the other thread is about to destroy
    // the activity, so the two are sure to overlap.
    ASSERT_TRUE(WaitFor([&] { return destroying.load(); }));
    // Long enough for the destruction to reach whatever it waits on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load()) << "the activity went under its running handler";
  };
  activity->m_proxy = road.MakeProxy();
  activity->subscribe();
  road.Deliver(0xC020, Array({Sized(Cat({Item(2, 1, U32(4)), Item(0, 3, U8(1)), Item(0, 4, U8(0))})),
                              Sized(Cat({Item(2, 1, U32(2)), Item(0, 3, U8(1)), Item(0, 4, U8(0))}))}));
  // Starts the destruction only once the handler is inside the callback; otherwise the activity
  // might go before any record was taken.
  entered.get_future().wait();
  // On a thread of its own because reset() is expected to block until the handler is done.
  // `destroying` is set before it, as the handler waits for that flag and reset() waits for the
  // handler.
  std::thread destroyer([&] {
    destroying.store(true);
    activity.reset();
    destroyed.store(true);
  });
  // After the join the destruction is complete, and with it the handler, so both gears must be
  // there without a further wait: 4 from the record under way and 2 from the one still to do.
  destroyer.join();
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ((std::vector<double>{4, 2}), recorder_.values);
}

}  // namespace

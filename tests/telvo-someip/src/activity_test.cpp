// The four activities on recorded callbacks and captured trace lines: what
// each record makes of the client's callbacks, and the road from a
// notification through the proxy's receive handler.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ara/com/internal/someip_binding/ara_com_someip_proxy_factory.h"
#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "drn/services/odometry/odometry_proxy_someip_binding.h"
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

struct Recorder : ITELVOSomeipServiceCB {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<_stDRData> positions;
  std::vector<_stGnssQuality> qualities;
  std::vector<std::vector<_stSatelliteInfo>> satellites;
  std::vector<double> values;

  // Records the call and, under the same lock, what it carried.
  void Note(const std::string& call, const std::function<void()>& keep = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    if (keep) keep();
  }
  bool callbackSpeed(double v) override { return Value("speed", v); }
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
  bool callbackGear(uint32_t gear) override { return Value("gear", gear); }

  bool Value(const char* name, double v) {
    Note(name, [&] { values.push_back(v); });
    return true;
  }
  bool Position(const char* name, const _stDRData& d) {
    Note(name, [&] { positions.push_back(d); });
    return true;
  }
};

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { qd_log_set_sink(&ActivityTest::Sink, this); qd_log_set_threshold(0); }
  void TearDown() override {
    qd_log_set_sink(nullptr, nullptr);
    qd_log_set_threshold(128);
  }
  static void Sink(void* context, int level, int category, int subcategory, const char*, const char* text) {
    auto* self = static_cast<ActivityTest*>(context);
    std::lock_guard<std::mutex> lock(self->lines_mutex_);
    self->lines_.push_back({level, std::string(text)});
    EXPECT_EQ(0x800, category);
    EXPECT_EQ(0, subcategory);
  }
  std::size_t Lines(const std::string& text) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.second.find(text) != std::string::npos;
    return n;
  }
  std::mutex lines_mutex_;
  std::vector<std::pair<int, std::string>> lines_;
  Recorder recorder_;
};

gnss::DT_positions_struct PhysicalPosition(std::uint32_t type) {
  gnss::DT_positions_struct p;
  p.type = type;
  p.messageCounter = 9u;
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

TEST_F(ActivityTest, GnssPositionsByType) {
  GnssProxyActivity activity(&recorder_);
  struct Case {
    std::uint32_t type;
    const char* callback;
  };
  for (const Case& c : {Case{1, "callbackGnss"}, Case{2, "callbackGnssDR"}, Case{0, "callbackGnssDR"},
                        Case{7, "callbackGnssDR"}}) {
    activity.updatePositioningMessage(PhysicalPosition(c.type));
    EXPECT_EQ(c.callback, recorder_.calls.back());
  }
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
  logical.latitudeValueType = 3u;
  activity.updatePositioningMessage(logical);
  EXPECT_EQ(0.0, recorder_.positions.back().latitude);
  EXPECT_EQ(0u, Lines("latitude:"));
  gnss::DT_positions_struct untyped = PhysicalPosition(1);
  untyped.type.reset();
  lines_.clear();
  activity.updatePositioningMessage(untyped);
  EXPECT_EQ(0u, lines_.size());
  EXPECT_EQ(1u, recorder_.calls.size());
}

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
  ASSERT_EQ(2u, recorder_.qualities.size());
  EXPECT_EQ(0u, recorder_.qualities[0].satsInUse);
  EXPECT_EQ(7u, recorder_.qualities[1].satsInUse);
  EXPECT_EQ(9u, recorder_.qualities[1].satsInView);
  EXPECT_EQ(3u, recorder_.qualities[1].statusFixType);
  // A quality record without positionType is malformed.
  gnss::DT_positionsQuality_struct malformed = quality;
  malformed.positionType.reset();
  EXPECT_THROW(activity.updatePositioningQualityMessage(malformed), std::runtime_error);
  EXPECT_EQ(2u, recorder_.qualities.size());
}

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
  EXPECT_EQ(0, std::memcmp(&zero, &recorder_.positions.back(), sizeof zero));
}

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
    if (c.active >= 0) d.active = c.active == 1;
    if (c.shiftlock >= 0) d.shiftlock = c.shiftlock == 1;
    if (c.gear >= 0) d.gearShiftPosition = static_cast<std::uint32_t>(c.gear);
    activity.updateDisplayValueMessage(d);
    if (c.forwarded < 0) {
      EXPECT_TRUE(recorder_.calls.empty());
    } else {
      ASSERT_EQ(1u, recorder_.values.size());
      EXPECT_EQ(c.forwarded, recorder_.values[0]);
    }
  }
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
    binding = std::move(b);
  }
  void DeRegisterProxyBinding(const ara::com::internal::someip_binding::ProxyBindingIdentity&) override { binding.reset(); }
  void SubscribeEvent(std::uint16_t, std::uint16_t, std::uint16_t e) override { subscribed.push_back(e); }
  void UnsubscribeEvent(std::uint16_t, std::uint16_t, std::uint16_t) override {}
  bool SendMethodRequest(std::uint16_t, ara_common::memory::MemoryBufferPtr) override { return true; }
  std::shared_ptr<ara::com::internal::someip_binding::AraComSomeIpProxyInterface> binding;
  std::vector<std::uint16_t> subscribed;
};

// Waits until `condition` holds (the pool has two workers, so a marker task
// is no proof that an earlier task has finished).
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

void DrainPool() {
  struct Marker : ara::com::internal::Task {
    explicit Marker(std::promise<void>& p) : Task(nullptr), promise(p) {}
    void Run() override { promise.set_value(); }
    std::promise<void>& promise;
  };
  std::promise<void> done;
  ara::com::Runtime::getInstance().RequestThreadPoolAssignment("", ara::com::InstanceIdentifier::ParseString("")).AddTask(
      new Marker(done));
  done.get_future().wait();
}

TEST_F(ActivityTest, GnssThroughTheProxy) {
  RecordingClientManager client_manager;
  gnss::resources::GNSSResourceManager resources;
  ara::com::internal::someip_binding::AraComSomeIpProxyFactory<gnss::resources::GNSSProxyResourceManager,
                                                               gnss::proxy::GNSSProxy,
                                                               gnss::internal::someip_binding::GNSSProxySomeIpBinding>
      factory(client_manager, resources.GetProxyResourceManager());
  GnssProxyActivity without_proxy(&recorder_);
  without_proxy.subscribe();
  EXPECT_TRUE(client_manager.subscribed.empty());

  auto activity = std::make_shared<GnssProxyActivity>(&recorder_);
  activity->m_proxy = std::make_shared<gnss::proxy::GNSSProxy>(ara::com::HandleType(ara::com::InstanceIdentifier(1), &factory));
  activity->subscribe();
  EXPECT_EQ((std::vector<std::uint16_t>{0xC010, 0xC020, 0xC030}), client_manager.subscribed);

  ara::com::internal::someip_binding::SomeIpMessageHeader header;
  header.service_id_ = 0x601C;
  header.method_id_ = 0xC030;
  // One quality sample: a record without positionType, then a good one.
  const Bytes good = Cat({Item(2, 0, U32(1)), Item(2, 11, U32(3)), Item(2, 33, U32(0))});
  const Bytes bad = Cat({Item(2, 11, U32(2)), Item(2, 33, U32(0))});
  client_manager.binding->HandleEventNotification(header, Deserializer(Array({Sized(bad), Sized(good)})));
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
  ASSERT_TRUE(WaitFor([this] { return Lines("[SOMEIP]posGnssSatInfos end") == 1; }));
  EXPECT_EQ(1u, Lines("[SOMEIP][SAL] posGnssSatInfos size:0\n"));
  EXPECT_TRUE(recorder_.satellites.empty());
  client_manager.binding->HandleEventNotification(
      header, Deserializer(Array({Sized(Cat({Item(2, 0, U32(5)), Item(2, 3, U32(1))})),
                                  Sized(Cat({Item(2, 0, U32(6)), Item(2, 3, U32(2))}))})));
  ASSERT_TRUE(WaitFor([this] { return Lines("[SOMEIP]posGnssSatInfos end") == 2; }));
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
  EXPECT_EQ((std::vector<std::uint16_t>{0xC010, 0xC060, 0xC070}), client_manager.subscribed);
  ara::com::internal::someip_binding::SomeIpMessageHeader header;
  header.service_id_ = 0x6017;
  header.method_id_ = 0xC010;
  // speeds: without confidence (init, invalid line, still forwarded); without type (dropped); 1500 km/h valid
  client_manager.binding->HandleEventNotification(
      header, Deserializer(Array({Sized(Cat({Item(2, 0, U32(1)), Item(2, 1, F32(50.0f))})),
                                  Sized(Item(2, 1, F32(60.0f))),
                                  Sized(Cat({Item(2, 0, U32(1)), Item(2, 1, F32(1500.0f)), Item(2, 2, U32(0))}))})));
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
  activity.m_proxy->velocities.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  client_manager.binding->HandleEventNotification(
      header, Deserializer(Array({Sized(Cat({Item(2, 0, U32(0)), Item(2, 2, F32(3.0f)), Item(2, 3, F32(0.1f))}))})));
  DrainPool();
  recorder_.values.clear();
  activity.velocitiesEventCallback();
  EXPECT_EQ((std::vector<double>{3.0, 0.0}), recorder_.values);
  activity.unSubscribe();
  activity.m_proxy->velocities.Unsubscribe();
}

}  // namespace

// The engine's power messages against a scripted Apple device: the initial
// power-source update of start-up, the subscription senders and the
// device's updates as the power client receives them.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxMetaNames.h"
#include "eventually.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

/// The power client: every record it was handed, as text.
class RecordingPowerClient : public IDaxIAPPowerUpdates {
 public:
  // Turns one update into a line such as "current=500 level=80", in a fixed order that doesn't
  // depend on the order of the parameters in the message. Fields that are not present leave no
  // trace, and an update with none becomes "(none)", so a call with an empty record still differs
  // from no call at all.
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) override {
    const VelmoraIAPPowerUpdate& u = *update.get();
    std::string line;
    auto field = [&line](const char* name, uint8_t present, unsigned value) {
      if (present) line += std::string(line.empty() ? "" : " ") + name + "=" + std::to_string(value);
    };
    field("current", u.Parameter0Present, u.Parameter0);
    field("will_charge", u.Parameter1Present, u.Parameter1);
    field("mode", u.Parameter2Present, u.Parameter2);
    field("charger", u.Parameter4Present, u.Parameter4);
    field("state", u.Parameter5Present, u.Parameter5);
    field("level", u.Parameter6Present, u.Parameter6);
    // The text is finished before the lock is taken, so the mutex covers just the append, which
    // can run while the test polls Updates().
    std::lock_guard<std::mutex> lock(m_mutex);
    m_updates.push_back(line.empty() ? "(none)" : line);
    return DAX_OK;
  }
  // Returns a copy made under the lock, so the caller can compare it while further updates come
  // in.
  std::vector<std::string> Updates() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_updates;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_updates;
};

TEST(Iap2PowerTest, InitialPowerSourceUpdateOnlyOverUsbWithPowerProvided) {
  const struct {
    const char* name;
    uint32_t protocol;
    // -1 leaves the pool entry unset, which is a different case from a configured 0. For the
    // current both give the same message: zero current and charge flag 0.
    int providing;  // -1: not configured
    int current;    // -1: not configured
    // Parameter 0 is the current as two big-endian bytes, 1000 being 0x03E8. Parameter 1 is one
    // byte: 1 for 1000 mA and 0 when the current is 0.
    Bytes sent;     // empty: nothing sent
  } kCases[] = {
      {"USB, 1000 mA", 1, 2, 1000, Iap2ControlMessage(0xAE03, {{0, {0x03, 0xE8}}, {1, {1}}})},
      {"USB, 0 mA", 1, 2, 0, Iap2ControlMessage(0xAE03, {{0, {0, 0}}, {1, {0}}})},
      {"USB, no current configured", 1, 1, -1, Iap2ControlMessage(0xAE03, {{0, {0, 0}}, {1, {0}}})},
      {"USB, power not provided", 1, 0, 1000, {}},
      {"USB, providing not configured", 1, -1, 1000, {}},
      {"Bluetooth", 2, 2, 1000, {}},
      {"Wi-Fi", 3, 2, 1000, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps pool values and recorded messages of one case out of the
    // next. The pool is filled before Create().
    Iap2EngineRig rig(c.protocol);
    if (c.providing >= 0) rig.pool.U32(DAXMETANAME_IAP_POWER_PROVIDING_CAP, 0, c.providing);
    if (c.current >= 0) rig.pool.U32(DAXMETANAME_IAP_AVAILABLE_CURRENT, 0, c.current);
    ASSERT_EQ(rig.Create(), DAX_OK);
    EXPECT_EQ(rig.engine.InitialPowerSourceUpdate(), DAX_OK);
    // A synchronous send has been acknowledged when it returns.
    std::vector<Bytes> expected;
    // When nothing may be sent, the expected list stays empty; it must not hold one empty message.
    if (!c.sent.empty()) expected.push_back(c.sent);
    EXPECT_EQ(rig.Control(), expected);
  }
}

TEST(Iap2PowerTest, SendersWriteTheRequestedParameters) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  VelmoraIAPPowerUpdate request = {};
  // Only the Present flags are set. Each becomes a parameter without data, so fields 0 and 6 give
  // {0, {}} and {6, {}}.
  request.Parameter6Present = 1;
  request.Parameter0Present = 1;
  EXPECT_EQ(rig.engine.StartPowerUpdates(request), DAX_OK);
  // A request with no field set is still sent, as a bare 0xAE00.
  EXPECT_EQ(rig.engine.StartPowerUpdates(VelmoraIAPPowerUpdate{}), DAX_OK);
  VelmoraIAPPowerSourceUpdate source = {};
  source.hasShouldCharge = 1;
  source.shouldCharge = 1;
  EXPECT_EQ(rig.engine.SendPowerSourceUpdate(source), DAX_OK);
  // Both values of the flag put the same bare 0xAE02 on the wire.
  EXPECT_EQ(rig.engine.StopPowerUpdates(true), DAX_OK);
  EXPECT_EQ(rig.engine.StopPowerUpdates(false), DAX_OK);
  ASSERT_TRUE(rig.WaitControl(5));
  EXPECT_EQ(rig.Control(), (std::vector<Bytes>{Iap2ControlMessage(0xAE00, {{0, {}}, {6, {}}}),
                                               Iap2ControlMessage(0xAE00), Iap2ControlMessage(0xAE03, {{1, {1}}}),
                                               Iap2ControlMessage(0xAE02), Iap2ControlMessage(0xAE02)}));
  // After the link is gone the senders report it.
  rig.transport.Abort();
  // The engine must have noticed the loss before the next call, otherwise its result would depend
  // on timing.
  ASSERT_TRUE(rig.listener.WaitFor("OnDeviceError 30"));
  EXPECT_EQ(rig.engine.StopPowerUpdates(true), DAXERR_NOT_CONNECTED);
}

TEST(Iap2PowerTest, DeviceUpdatesReachTheClientDecoded) {
  LogCapture log;
  // Declared before the rig, so it is destroyed after it and outlives the engine that holds a
  // plain reference to it.
  RecordingPowerClient client;
  Iap2EngineRig rig;
  rig.open.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);
  // Values are big-endian: 0x01F4 reads as 500 and 0x0050 as 80. A known parameter of the wrong
  // length is skipped without an unknown-parameter line, so only parameter 3 counts there.
  const struct {
    const char* name;
    std::vector<Iap2Param> params;
    const char* record;
    size_t unknown_lines;
  } kCases[] = {
      {"current and level", {{0, {0x01, 0xF4}}, {6, {0x00, 0x50}}}, "current=500 level=80", 0},
      {"will charge as any non-zero byte", {{1, {0x02}}}, "will_charge=1", 0},
      {"a one-byte current is ignored", {{0, {0x05}}}, "(none)", 0},
      {"parameter 3 is unknown", {{3, {1, 2}}, {2, {7}}}, "mode=7", 1},
      {"no parameters", {}, "(none)", 0},
      {"the later of two wins; charger and state", {{5, {1}}, {5, {2}}, {4, {9}}}, "charger=1 state=2", 0},
  };
  std::vector<std::string> expected;
  size_t unknown = 0;
  for (const auto& c : kCases) {
    rig.device.SendData(1, Iap2ControlMessage(0xAE01, c.params));
    expected.push_back(c.record);
    unknown += c.unknown_lines;
  }
  // All messages go out back to back, and this waits for one record for each. Cases without a
  // usable parameter count too, because the client records them as "(none)".
  ASSERT_TRUE(Eventually([&] { return client.Updates().size() == expected.size(); }));
  EXPECT_EQ(client.Updates(), expected);
  EXPECT_EQ(log.Count("->OnPowerUpdate: Unknown parameter 3 received"), unknown);
  rig.Stop();

  // Without a power client the update is dropped with its line.
  Iap2EngineRig bare;
  ASSERT_EQ(bare.Create(), DAX_OK);
  bare.device.SendData(1, Iap2ControlMessage(0xAE01, {{0, {0x01, 0xF4}}}));
  // With no client to ask, the log line is the only sign that the message arrived.
  EXPECT_TRUE(Eventually([&] { return log.Count("no interface attached, discarding message") == 1; }));
}

}  // namespace
}  // namespace dax_iap_test

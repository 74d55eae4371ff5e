// The identification builders that come straight from the pool, on an
// engine whose link is up (the control session's version counts): the
// message lists with their removal rules, power, team id and languages.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "iap2_engine_rig.h"

namespace dax_iap_test {
namespace {

/// Parameters of a built message as {id, data}.
std::vector<std::pair<uint32_t, Bytes>> BuiltParams(const DaxIAP2Message& message) {
  std::vector<std::pair<uint32_t, Bytes>> out;
  for (uint32_t i = 0; i < message.Params().Count(); ++i) {
    const auto& e = message.Params().At(i);
    out.push_back({e.id, Bytes(e.data, e.data + e.length)});
  }
  return out;
}

Bytes IdList(const std::vector<uint16_t>& ids) {
  Bytes out;
  for (uint16_t id : ids) out.insert(out.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
  return out;
}

TEST(Iap2IdentificationTest, MessageListsDropWhatTransportAndConfigurationRuleOut) {
  typedef void (*Configure)(TestPool&);
  const struct {
    const char* name;
    uint32_t protocol;
    uint32_t usb_state;  // 1 device mode, 2 host mode
    bool control_v2;
    Configure configure;
    std::vector<uint16_t> send, recv;                // configured
    std::vector<uint16_t> sent_kept, recv_kept;      // written
  } kCases[] = {
      {"USB, no Bluetooth, control 1", 1, 2, false, [](TestPool&) {}, {0x4E01, 0xAA01, 0x5000}, {}, {0x5000}, {}},
      {"control 1 drops 0xAA06 too, control 2 keeps it", 1, 2, true, [](TestPool&) {}, {0xAA01, 0xAA03, 0xAA06},
       {0xAA00, 0xAA02, 0xAA04, 0xAA05, 0x5001}, {0xAA06}, {0x5001}},
      {"USB host mode drops USB audio", 1, 2, false, [](TestPool&) {}, {0xDA00, 0xDA02, 0x4C00}, {0xDA01},
       {0x4C00}, {}},
      {"USB device mode keeps it", 1, 1, false, [](TestPool&) {}, {0xDA00, 0xDA02}, {0xDA01}, {0xDA00, 0xDA02},
       {0xDA01}},
      {"Wi-Fi drops USB audio always", 3, 1, false, [](TestPool&) {}, {0xDA00}, {0xDA01}, {}, {}},
      {"EA excluded", 1, 2, false, [](TestPool& p) { p.U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x4); },
       {0xEA02, 0xEA03}, {0xEA00, 0xEA01, 0xEA03}, {0xEA02}, {0xEA03}},
      {"EA not excluded", 1, 2, false, [](TestPool&) {}, {0xEA03}, {0xEA00, 0xEA01}, {0xEA03}, {0xEA00, 0xEA01}},
      {"Bluetooth component with a MAC keeps the Bluetooth messages", 1, 2, false,
       [](TestPool& p) {
         p.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 2).Text(DAXMETANAME_IAP_BT_MAC_ADDRESS, 1, "00:11:22:33:44:55");
       },
       {0x4E01, 0x4E03, 0x4E05}, {0x4E04}, {0x4E01, 0x4E03, 0x4E05}, {0x4E04}},
      {"Bluetooth component without a MAC over USB: dropped", 1, 2, false,
       [](TestPool& p) { p.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 2); }, {0x4E01}, {0x4E04}, {}, {}},
      {"over Bluetooth they stay", 2, 0, false, [](TestPool&) {}, {0x4E01}, {0x4E04}, {0x4E01}, {0x4E04}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig(c.protocol);
    rig.wire->SetU32(CTLI_PARAM_STATE, c.usb_state);
    rig.open.carplay = c.control_v2 ? 1 : 0;
    c.configure(rig.pool);
    for (size_t i = 0; i < c.send.size(); ++i) rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, i + 1, c.send[i]);
    for (size_t i = 0; i < c.recv.size(); ++i) rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, i + 1, c.recv[i]);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_SentMessages(message), DAX_OK);
    ASSERT_EQ(rig.engine.Identify_ReceiveMessages(message), DAX_OK);
    EXPECT_EQ(BuiltParams(message), (std::vector<std::pair<uint32_t, Bytes>>{{6, IdList(c.sent_kept)},
                                                                             {7, IdList(c.recv_kept)}}));
  }
}

TEST(Iap2IdentificationTest, PowerTeamIdAndLanguages) {
  auto text = [](const char* t) { return Bytes(t, t + strlen(t) + 1); };
  const struct {
    const char* name;
    uint32_t protocol;
    std::vector<std::pair<uint32_t, Bytes>> power;
  } kPower[] = {
      {"USB: the configured capability", 1, {{8, {2}}, {9, {0, 0}}}},
      {"Bluetooth: none", 2, {{8, {0}}, {9, {0, 0}}}},
      {"Wi-Fi: none", 3, {{8, {0}}, {9, {0, 0}}}},
  };
  for (const auto& c : kPower) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig(c.protocol);
    rig.pool.U32(DAXMETANAME_IAP_POWER_PROVIDING_CAP, 0, 0x102);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_Power(message), DAX_OK);
    EXPECT_EQ(BuiltParams(message), c.power);
  }

  Iap2EngineRig rig;
  rig.pool.Text(DAXMETANAME_IAP_BUNDLE_SEED_ID_PREFERENCE, 0, "TEAM42");
  rig.pool.Text(DAXMETANAME_IAP_CURRENT_LANGUAGE, 0, "de");
  rig.pool.Text(DAXMETANAME_IAP_SUPPORTED_LANGUAGES, 0, "de").Text(DAXMETANAME_IAP_SUPPORTED_LANGUAGES, 1, "");
  rig.pool.Text(DAXMETANAME_IAP_SUPPORTED_LANGUAGES, 2, "en");
  ASSERT_EQ(rig.Create(), DAX_OK);
  DaxIAP2Message message(0x1D01);
  ASSERT_EQ(rig.engine.Identify_AppMatchTeamID(message), DAX_OK);
  ASSERT_EQ(rig.engine.Identify_Language(message), DAX_OK);
  EXPECT_EQ(BuiltParams(message),
            (std::vector<std::pair<uint32_t, Bytes>>{{11, text("TEAM42")}, {12, text("de")}, {13, text("de")},
                                                     {13, text("en")}}));

  // No team id: nothing; no current language: 11.
  Iap2EngineRig bare;
  ASSERT_EQ(bare.Create(), DAX_OK);
  DaxIAP2Message empty(0x1D01);
  EXPECT_EQ(bare.engine.Identify_AppMatchTeamID(empty), DAX_OK);
  EXPECT_EQ(bare.engine.Identify_Language(empty), DAXERR_INVALID_ARG);
  EXPECT_EQ(empty.Params().Count(), 0u);
}

TEST(Iap2IdentificationTest, IdentityTextsFromPoolOptionsOrAdapter) {
  auto text = [](const char* t) { return Bytes(t, t + strlen(t) + 1); };
  typedef void (*Configure)(TestPool&);
  const struct {
    const char* name;
    uint32_t protocol;
    bool carplay;
    bool with_options;
    Configure configure;
    VelmoraError result;
    std::vector<std::pair<uint32_t, Bytes>> params;
  } kCases[] = {
      {"pool texts", 1, false, true,
       [](TestPool& p) {
         p.Text(DAXMETANAME_IAP_ACCESSORY_NAME, 0, "Car").Text(DAXMETANAME_IAP_MODEL_IDENTIFIER, 0, "M1");
         p.Text(DAXMETANAME_IAP_MANUFACTURER, 0, "Maker").Text(DAXMETANAME_IAP_SERIAL_NO, 0, "S1");
         p.Text(DAXMETANAME_IAP_IAP2_FIRMWARE_VERSION, 0, "9.8").Text(DAXMETANAME_IAP_IAP2_HARDWARE_VERSION, 0, "7");
       },
       DAX_OK,
       {{0, text("Car")}, {1, text("M1")}, {2, text("Maker")}, {3, text("S1")}, {4, text("9.8")}, {5, text("7")}}},
      {"options' defaults, versions as numbers from the pool", 1, false, true,
       [](TestPool& p) {
         p.U32(DAXMETANAME_IAP_FIRMWARE_VERSION, 0, 1).U32(DAXMETANAME_IAP_FIRMWARE_VERSION, 1, 2);
         p.U32(DAXMETANAME_IAP_FIRMWARE_VERSION, 2, 3);
       },
       DAX_OK,
       {{0, text("Opt Car")}, {1, text("Opt Model")}, {2, text("Opt Maker")}, {3, text("Opt SN")}, {4, text("1.2.3")},
        {5, text("4.0.0")}}},  // reading stops at the "x"
      {"nothing anywhere: empty texts and 0.0.0", 1, false, false, [](TestPool&) {}, DAX_OK,
       {{0, text("")}, {1, text("")}, {2, text("")}, {3, text("")}, {4, text("0.0.0")}, {5, text("0.0.0")}}},
      {"two firmware numbers", 1, false, true,
       [](TestPool& p) { p.U32(DAXMETANAME_IAP_FIRMWARE_VERSION, 0, 1).U32(DAXMETANAME_IAP_FIRMWARE_VERSION, 1, 2); },
       DAXERR_INVALID_ARG, {}},
      {"CarPlay with a product plan", 1, true, false,
       [](TestPool& p) { p.Text(DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, 0, "plan-1"); }, DAX_OK,
       {{0, text("")}, {1, text("")}, {2, text("")}, {3, text("")}, {4, text("0.0.0")}, {5, text("0.0.0")},
        {34, text("plan-1")}}},
      {"a product plan without CarPlay", 1, false, false,
       [](TestPool& p) { p.Text(DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, 0, "plan-1"); }, DAX_OK,
       {{0, text("")}, {1, text("")}, {2, text("")}, {3, text("")}, {4, text("0.0.0")}, {5, text("0.0.0")}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IDaxOptions* options = nullptr;
    ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
    options->SetOption(DAXOPTION_IAP_ACCESSORY_NAME, "Opt Car");
    options->SetOption(DAXOPTION_IAP_MODEL_IDENTIFIER, "Opt Model");
    options->SetOption(DAXOPTION_IAP_MANUFACTURER, "Opt Maker");
    options->SetOption(DAXOPTION_IAP_SERIAL_NUMBER, "Opt SN");
    options->SetOption(DAXOPTION_IAP_HARDWARE_VERSION, "4.x.6");
    Iap2EngineRig rig(c.protocol);
    rig.open.carplay = c.carplay ? 1 : 0;
    if (c.with_options) rig.options = options;
    c.configure(rig.pool);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    EXPECT_EQ(rig.engine.Identify_Identity(message), c.result);
    if (c.result == DAX_OK) {
      EXPECT_EQ(BuiltParams(message), c.params);
    }
    rig.Stop();
    options->Release();
  }
}

TEST(Iap2IdentificationTest, ExternalAccessoryProtocolGroups) {
  auto text = [](const char* t) { return Bytes(t, t + strlen(t) + 1); };
  auto group = [](const std::vector<std::pair<uint16_t, Bytes>>& params) {
    Bytes out;
    for (const auto& p : params) {
      size_t length = p.second.size() + 4;
      out.insert(out.end(), {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                             static_cast<uint8_t>(p.first >> 8), static_cast<uint8_t>(p.first)});
      out.insert(out.end(), p.second.begin(), p.second.end());
    }
    return out;
  };
  {
    Iap2EngineRig rig;
    rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.a").U32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 1, 0x101);
    rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 2, "com.b").U32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 2, 2);
    rig.pool.U32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 2, 0x10203).U32(DAXMETANAME_IAP_EAP_APP_SUPPORTS_CARPLAY, 2, 1);
    rig.pool.U32(DAXMETANAME_IAP_EAP_APP_SUPPORTS_CARPLAY, 1, 0);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_EAP(message), DAX_OK);
    EXPECT_EQ(BuiltParams(message),
              (std::vector<std::pair<uint32_t, Bytes>>{
                  {10, group({{0, {1}}, {1, text("com.a")}, {2, {1}}})},
                  {10, group({{0, {2}}, {1, text("com.b")}, {2, {2}}, {3, {0x02, 0x03}}, {4, {}}})}}));
  }
  const struct {
    const char* name;
    bool with_action;
    const char* bundle;
    VelmoraError result;
  } kFaults[] = {
      {"no match action", false, "com.a", DAXERR_INVALID_ARG},
      {"empty name", true, "", DAXERR_INVALID_ARG},
  };
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig;
    rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, c.bundle);
    if (c.with_action) rig.pool.U32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 1, 1);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    EXPECT_EQ(rig.engine.Identify_EAP(message), c.result);
  }
  // Excluded: nothing, even with a protocol configured.
  Iap2EngineRig rig;
  rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.a").U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x4);
  ASSERT_EQ(rig.Create(), DAX_OK);
  DaxIAP2Message message(0x1D01);
  EXPECT_EQ(rig.engine.Identify_EAP(message), DAX_OK);
  EXPECT_EQ(message.Params().Count(), 0u);
}

}  // namespace
}  // namespace dax_iap_test

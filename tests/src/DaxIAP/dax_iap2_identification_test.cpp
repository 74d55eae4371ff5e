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
#include "forwarding_pool.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

/// Parameters of a built message as {id, data}.
std::vector<std::pair<uint32_t, Bytes>> BuiltParams(const DaxIAP2Message& message) {
  // Parameters stay in build order and a repeated id stays repeated, so a comparison checks order
  // and duplicates as well as content. A map would lose the two entries with id 13 that the
  // language test expects.
  std::vector<std::pair<uint32_t, Bytes>> out;
  for (uint32_t i = 0; i < message.Params().Count(); ++i) {
    const auto& e = message.Params().At(i);
    // The bytes are copied out, so the result can be compared without looking at the message's own
    // storage again.
    out.push_back({e.id, Bytes(e.data, e.data + e.length)});
  }
  return out;
}

/// The wire form of a group's members {id, data}.
Bytes GroupBytes(const std::vector<std::pair<uint16_t, Bytes>>& params) {
  // Each member becomes a four-byte header, length then id, both big-endian, followed by its data.
  // {0, {1}} gives 00 05 00 00 01.
  Bytes out;
  for (const auto& p : params) {
    // The length counts its own header, so a member without data is still written with length 4:
    // {2, {}} gives 00 04 00 02. Such empty members act as flags in the expected groups below.
    size_t length = p.second.size() + 4;
    out.insert(out.end(), {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                           static_cast<uint8_t>(p.first >> 8), static_cast<uint8_t>(p.first)});
    out.insert(out.end(), p.second.begin(), p.second.end());
  }
  return out;
}

// Ids go out as bare big-endian pairs with no header or count: {0x4E01, 0x4E03} gives 4E 01 4E 03.
// An empty list gives no bytes at all.
Bytes IdList(const std::vector<uint16_t>& ids) {
  Bytes out;
  for (uint16_t id : ids) out.insert(out.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
  return out;
}

// Every case gets its own engine, writes both configured lists into one message and compares the
// ids that survive. Cases come partly in opposing pairs, such as the same audio ids in USB host
// and device mode, so that one changed condition explains the different result.
TEST(Iap2IdentificationTest, MessageListsDropWhatTransportAndConfigurationRuleOut) {
  typedef void (*Configure)(TestPool&);
  const struct {
    const char* name;
    uint32_t protocol;
    uint32_t usb_state;  // 1 device mode, 2 host mode
    bool control_v2;
    Configure configure;
    // Ids as put into the pool, including those the rules are expected to remove.
    std::vector<uint16_t> send, recv;                // configured
    // Ids expected on the wire, in their configured order. An empty list here means a parameter
    // without data, not a missing parameter.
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
         // The address belongs to the same pool index as the transport type, 1. The next case
         // leaves it out and loses its Bluetooth messages over USB.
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
    // The USB state, the CarPlay flag and the pool are all set up before Create, so the engine
    // starts with the complete configuration of the case.
    rig.wire->SetU32(CTLI_PARAM_STATE, c.usb_state);
    // The case's control_v2 reaches the engine through the CarPlay flag of the open parameters;
    // nothing else in the loop passes it on.
    rig.open.carplay = c.control_v2 ? 1 : 0;
    c.configure(rig.pool);
    // Message ids are stored from pool index 1, so the first id of a list is at index 1 and not at
    // 0.
    for (size_t i = 0; i < c.send.size(); ++i) rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, i + 1, c.send[i]);
    for (size_t i = 0; i < c.recv.size(); ++i) rig.pool.U32(DAXMETANAME_IAP_RECV_MSGS, i + 1, c.recv[i]);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_SentMessages(message), DAX_OK);
    ASSERT_EQ(rig.engine.Identify_ReceiveMessages(message), DAX_OK);
    // Parameter 6 holds the sent ids and 7 the received ones. Both must be present even when
    // filtering leaves nothing: over Wi-Fi the expected message is {6, {}} and {7, {}}.
    EXPECT_EQ(BuiltParams(message), (std::vector<std::pair<uint32_t, Bytes>>{{6, IdList(c.sent_kept)},
                                                                             {7, IdList(c.recv_kept)}}));
  }
}

// The power cases vary the transport with the same configured value. The second half reads team id
// and languages from one filled pool and then from a bare one.
TEST(Iap2IdentificationTest, PowerTeamIdAndLanguages) {
  // The terminating NUL is part of a text parameter, hence the + 1: "de" is expected as 64 65 00.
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
    // The value is wider than the one byte that is written: 0x102 must come out as 2 over USB.
    // Over Bluetooth and Wi-Fi the same setting must come out as 0.
    rig.pool.U32(DAXMETANAME_IAP_POWER_PROVIDING_CAP, 0, 0x102);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_Power(message), DAX_OK);
    EXPECT_EQ(BuiltParams(message), c.power);
  }

  Iap2EngineRig rig;
  rig.pool.Text(DAXMETANAME_IAP_BUNDLE_SEED_ID_PREFERENCE, 0, "TEAM42");
  rig.pool.Text(DAXMETANAME_IAP_CURRENT_LANGUAGE, 0, "de");
  // The empty language lies between two real ones on purpose. It must be skipped without ending
  // the walk, so "en" at index 2 still gets its own parameter 13.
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
  // The failed language call must not leave a partial result behind, so the message is still empty
  // after both calls.
  EXPECT_EQ(empty.Params().Count(), 0u);
}

// Each text is looked up in the pool first and in the options next. The table covers both sources,
// neither of them, and the product plan that depends on CarPlay; the loop after it covers the name
// taken from the Bluetooth adapter.
TEST(Iap2IdentificationTest, IdentityTextsFromPoolOptionsOrAdapter) {
  auto text = [](const char* t) { return Bytes(t, t + strlen(t) + 1); };
  typedef void (*Configure)(TestPool&);
  const struct {
    const char* name;
    uint32_t protocol;
    bool carplay;
    // When false, the options object is still created and filled but not handed to the rig, so
    // none of its texts may show up in the message.
    bool with_options;
    Configure configure;
    VelmoraError result;
    std::vector<std::pair<uint32_t, Bytes>> params;
  } kCases[] = {
      {"pool texts", 1, false, true,
       [](TestPool& p) {
         // The options hold a value for these four texts too, so this case also proves that the
         // pool wins.
         p.Text(DAXMETANAME_IAP_ACCESSORY_NAME, 0, "Car").Text(DAXMETANAME_IAP_MODEL_IDENTIFIER, 0, "M1");
         p.Text(DAXMETANAME_IAP_MANUFACTURER, 0, "Maker").Text(DAXMETANAME_IAP_SERIAL_NO, 0, "S1");
         // Version texts are passed on as they are: "9.8" and "7" are not filled up to three
         // numbers, unlike versions put together from numbers.
         p.Text(DAXMETANAME_IAP_IAP2_FIRMWARE_VERSION, 0, "9.8").Text(DAXMETANAME_IAP_IAP2_HARDWARE_VERSION, 0, "7");
       },
       DAX_OK,
       {{0, text("Car")}, {1, text("M1")}, {2, text("Maker")}, {3, text("S1")}, {4, text("9.8")}, {5, text("7")}}},
      {"options' defaults, versions as numbers from the pool", 1, false, true,
       [](TestPool& p) {
         // Indices 0, 1 and 2 hold the three parts of the version, joined with dots to "1.2.3".
         // With only two of them the call is refused and no zero is filled in; with none it yields
         // "0.0.0".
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
    // Only the 4 is read here. The 6 behind the unreadable part is not picked up, and both
    // remaining places become 0, which gives "4.0.0".
    options->SetOption(DAXOPTION_IAP_HARDWARE_VERSION, "4.x.6");
    Iap2EngineRig rig(c.protocol);
    rig.open.carplay = c.carplay ? 1 : 0;
    if (c.with_options) rig.options = options;
    c.configure(rig.pool);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    EXPECT_EQ(rig.engine.Identify_Identity(message), c.result);
    // After a failure only the error code is checked; what the message holds by then is left open.
    if (c.result == DAX_OK) {
      EXPECT_EQ(BuiltParams(message), c.params);
    }
    // The rig was given a plain pointer to the options, so the engine is stopped before the
    // reference is released.
    rig.Stop();
    options->Release();
  }
  // Over Bluetooth an empty name is the adapter's; without one the empty
  // text goes out with its warning.
  LogCapture log;
  const struct {
    const char* name;
    uint32_t protocol;
    bool adapter;
    const char* sent;
    size_t warnings;
  } kNames[] = {
      {"Bluetooth with an adapter name", 2, true, "Head Unit", 0},
      {"Bluetooth without one", 2, false, "", 1},
      {"USB never asks the adapter", 1, true, "", 1},
  };
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.name);
    // One capture serves all the cases, so without clearing it the warning of an earlier case
    // would be counted again in a later one.
    log.Clear();
    Iap2EngineRig rig(c.protocol);
    // The adapter's name is stored with its terminating NUL, and the text expected in the message
    // has it too.
    if (c.adapter) rig.wire->params[CTLI_PARAM_BLUETOOTH_ADAPTER_NAME] = text("Head Unit");
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_Identity(message), DAX_OK);
    // The name is the first parameter of the message, whichever source it came from. In the USB
    // case the adapter has a name ready and the empty text must still go out.
    EXPECT_EQ(BuiltParams(message).at(0), (std::pair<uint32_t, Bytes>{0, text(c.sent)}));
    EXPECT_EQ(log.Count("IAP_ACCESSORY_NAME is empty!"), c.warnings);
  }
}

// One group with id 10 is expected for each configured protocol. The first block fixes the exact
// bytes, the table covers incomplete entries, and the end covers the exclusion flag.
TEST(Iap2IdentificationTest, ExternalAccessoryProtocolGroups) {
  auto text = [](const char* t) { return Bytes(t, t + strlen(t) + 1); };
  auto group = GroupBytes;
  {
    Iap2EngineRig rig;
    // The match action is cut to one byte, so 0x101 goes out as 1. This group is 20 bytes long: 5
    // for the index, 10 for "com.a" with its NUL, and 5 for the action.
    rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.a").U32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 1, 0x101);
    rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 2, "com.b").U32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 2, 2);
    // The transport id is cut to 16 bits, so 0x10203 becomes 02 03 in member 3. The CarPlay value
    // 1 turns into member 4, which has no data.
    rig.pool.U32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 2, 0x10203).U32(DAXMETANAME_IAP_EAP_APP_SUPPORTS_CARPLAY, 2, 1);
    // A configured 0 must act like a missing entry: the first group has no member 4. It also has
    // no member 3, since no native transport id is set at index 1.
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
  // The same flag bit 0x4 removes the external accessory messages from the lists in the first
  // test. Here it has to win over a complete protocol entry, and the call still succeeds.
  rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.a").U32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0x4);
  ASSERT_EQ(rig.Create(), DAX_OK);
  DaxIAP2Message message(0x1D01);
  EXPECT_EQ(rig.engine.Identify_EAP(message), DAX_OK);
  EXPECT_EQ(message.Params().Count(), 0u);
}


// The terminating NUL is kept, so Text("usb") has four bytes and Text("") has one zero byte rather
// than none.
Bytes Text(const char* t) { return Bytes(t, t + strlen(t) + 1); }
// Big-endian, as in the headers that GroupBytes writes: U16(3) is 00 03.
Bytes U16(uint16_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
typedef std::vector<std::pair<uint32_t, Bytes>> Params;

// The group id depends on the component's type and, for USB, on the mode: 15 in device mode, 16 in
// host mode, 17 for Bluetooth, 24 for Wi-Fi. Member 0 is the pool index of the component, so gaps
// between indices must survive into the message.
TEST(Iap2ComponentsTest, TransportComponentsPerConfiguredIndex) {
  typedef void (*Configure)(Iap2EngineRig&);
  const struct {
    const char* name;
    uint32_t protocol;
    uint32_t usb_state;  // 1 device mode, 2 host mode
    bool carplay;
    Configure configure;
    VelmoraError result;
    Params params;
  } kCases[] = {
      {"USB and Bluetooth at 1 and 3, host mode", 1, 2, false,
       [](Iap2EngineRig& r) {
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "usb");
         // Only index 1 is marked as supporting an iAP2 connection. The Bluetooth component at
         // index 3 is not, and its group therefore has no member 2.
         r.pool.U32(DAXMETANAME_IAP_SUPPORTS_IAP2_CONNECTION, 1, 1);
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 3, 2).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 3, "bt");
         // Here the address is a 64-bit number instead of a text. The lower 48 bits count, high
         // byte first, so the leading FFFF must vanish and 00 11 22 33 44 55 remain.
         r.pool.pool->AddUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, 3, 0xFFFF001122334455ull);
       },
       DAX_OK,
       {{16, GroupBytes({{0, U16(1)}, {1, Text("usb")}, {2, {}}})},
        {17, GroupBytes({{0, U16(3)}, {1, Text("bt")}, {3, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}})}}},
      {"USB device mode: one byte per sample rate, iAP2 support made up over USB", 1, 1, false,
       [](Iap2EngineRig& r) {
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "usb");
         // The rates have their own indices, starting at 0 and unrelated to the component's index
         // 1. 44100 is written as 7 and 48000 as 8, each in a member 3 of its own and in pool
         // order.
         r.pool.U32(DAXMETANAME_IAP_SAMPLE_RATES, 0, 44100).U32(DAXMETANAME_IAP_SAMPLE_RATES, 1, 48000);
       },
       DAX_OK, {{15, GroupBytes({{0, U16(1)}, {1, Text("usb")}, {2, {}}, {3, {7}}, {3, {8}}})}}},
      {"a sample rate iAP2 has no byte for", 1, 1, false,
       [](Iap2EngineRig& r) {
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "usb");
         // One rate that cannot be expressed fails the whole call; it is not left out while the
         // rest goes on.
         r.pool.U32(DAXMETANAME_IAP_SAMPLE_RATES, 0, 96000);
       },
       DAXERR_INVALID_ARG, {}},
      {"host mode with CarPlay: the NCM interface", 1, 2, true,
       [](Iap2EngineRig& r) {
         // The interface number comes from the transport and not from the pool, and is written as
         // the single byte of member 3.
         r.wire->params[CTLI_PARAM_NCM_IF_NUM] = Bytes{3};
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "usb");
         r.pool.U32(DAXMETANAME_IAP_SUPPORTS_CARPLAY, 1, 1);
       },
       DAX_OK, {{16, GroupBytes({{0, U16(1)}, {1, Text("usb")}, {2, {}}, {3, {3}}, {4, {}}})}}},
      {"the NCM interface unreadable", 1, 2, false,
       [](Iap2EngineRig& r) {
         // This case runs without CarPlay and still expects the transport's error, so host mode
         // has to read the interface number whether or not CarPlay is on.
         r.wire->param_errors[CTLI_PARAM_NCM_IF_NUM] = DAXERR_NOT_CONNECTED;
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "usb");
       },
       DAXERR_NOT_CONNECTED, {}},
      {"the adapter's name unreadable over Bluetooth", 2, 0, false,
       [](Iap2EngineRig& r) {
         r.wire->param_errors[CTLI_PARAM_BLUETOOTH_ADAPTER_NAME] = DAXERR_NOT_CONNECTED;
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 2);
       },
       DAXERR_NOT_CONNECTED, {}},
      {"an empty Bluetooth name over USB", 1, 2, false,
       [](Iap2EngineRig& r) { r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 2); }, DAXERR_INVALID_ARG, {}},
      {"an empty USB name", 1, 2, false,
       [](Iap2EngineRig& r) { r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1); }, DAXERR_INVALID_ARG, {}},
      {"Bluetooth without a MAC over USB: skipped", 1, 2, false,
       [](Iap2EngineRig& r) {
         // The component has a name so that the missing address is what decides. The earlier case
         // with neither name nor address fails instead of being skipped.
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 2).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 2, "bt");
       },
       DAX_OK, {}},
      {"over Bluetooth: the adapter's name and address", 2, 0, false,
       [](Iap2EngineRig& r) {
         // Neither name nor address is in the pool, so both must come from the adapter. Member 2
         // is expected as well, although no iAP2 support is configured.
         r.wire->params[CTLI_PARAM_BLUETOOTH_BT_ADDRESS] = Bytes{1, 2, 3, 4, 5, 6};
         r.wire->params[CTLI_PARAM_BLUETOOTH_ADAPTER_NAME] = Text("Head Unit");
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 2);
       },
       DAX_OK, {{17, GroupBytes({{0, U16(1)}, {1, Text("Head Unit")}, {2, {}}, {3, {1, 2, 3, 4, 5, 6}}})}}},
      {"over Bluetooth without the adapter's address", 2, 0, false,
       [](Iap2EngineRig& r) {
         // A missing address is an error here, whereas over USB it merely skips the component.
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 2).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "bt");
       },
       DAXERR_NOT_AVAILABLE, {}},
      {"an entry of type 0 is no component but counts among the entries: never all found", 3, 0, false,
       [](Iap2EngineRig& r) {
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 0).U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 3);
       },
       DAXERR_INVALID_ARG, {}},
      {"Wi-Fi with CarPlay, an unknown type counted only", 3, 0, false,
       [](Iap2EngineRig& r) {
         // Type 7 matches no known component. It adds no group and does not make the call fail.
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 7);
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 4, 3).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 4, "wifi");
         // The CarPlay member follows this entry of the component, not the open parameter, which
         // is 0 in this case. 0x101 counts as set.
         r.pool.U32(DAXMETANAME_IAP_SUPPORTS_IAP2_CONNECTION, 4, 1).U32(DAXMETANAME_IAP_SUPPORTS_CARPLAY, 4, 0x101);
       },
       DAX_OK, {{24, GroupBytes({{0, U16(4)}, {1, Text("wifi")}, {2, {}}, {4, {}}})}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig(c.protocol);
    rig.wire->SetU32(CTLI_PARAM_STATE, c.usb_state);
    rig.open.carplay = c.carplay ? 1 : 0;
    // The configure function takes the whole rig rather than its pool, because several cases also
    // prepare values or errors of the transport.
    c.configure(rig);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    EXPECT_EQ(rig.engine.Identify_Transports(message), c.result);
    if (c.result == DAX_OK) {
      EXPECT_EQ(BuiltParams(message), c.params);
    }
  }
}

// A component counts as native once it has a USB host or Bluetooth transport id; otherwise it is
// an iAP2 one. The blocks check which kinds are written on which transport, the table checks
// entries that must be refused.
TEST(Iap2ComponentsTest, HidComponentsByKindAndTransport) {
  auto hid = [](Iap2EngineRig& r, uint32_t i, const char* name, uint32_t function) {
    r.pool.Text(DAXMETANAME_IAP_HID_COMPONENT_NAME, i, name).U32(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, i, function);
  };
  auto iap2 = [&](Iap2EngineRig& r, uint32_t i) {
    // The function is cut to one byte: 0x103 must appear as 3 in member 2.
    hid(r, i, "keys", 0x103);
    r.pool.U32(DAXMETANAME_IAP_HID_VENDOR_ID, i, 1).U32(DAXMETANAME_IAP_HID_PRODUCT_ID, i, 2);
    // Together with vendor and product id the descriptor completes an iAP2 component. The last
    // fault case leaves it out and expects the call to be refused.
    r.pool.pool->AddData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, i, "\x05\x01", 2);
  };
  {
    SCOPED_TRACE("USB host: iAP2 and USB host components");
    Iap2EngineRig rig(1);
    rig.wire->SetU32(CTLI_PARAM_STATE, 2);
    iap2(rig, 0);
    hid(rig, 1, "knob", 1);
    // Both ids are written as 16 bits, so 0x10001 becomes 00 01 and the interface number 5 becomes
    // 00 05.
    rig.pool.U32(DAXMETANAME_IAP_HID_USBHOST_TRANS_COMP_ID, 1, 0x10001).U32(DAXMETANAME_IAP_HID_USBHOST_TRANS_IF_NUM, 1, 5);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_HID(message), DAX_OK);
    EXPECT_EQ(BuiltParams(message),
              (Params{{18, GroupBytes({{0, U16(0)}, {1, Text("keys")}, {2, {3}}})},
                      {23, GroupBytes({{0, U16(1)}, {1, Text("knob")}, {2, {1}}, {3, U16(1)}, {4, U16(5)}})}}));
    EXPECT_EQ(rig.listener.Calls(), (std::vector<std::string>{"OnIdentifyHID 0", "OnIdentifyHID 1", "OnIdentifyHID 2"}));
  }
  {
    SCOPED_TRACE("Bluetooth: the native component hides the iAP2 one");
    Iap2EngineRig rig(2);
    // This component is complete and would be written on its own; only the native one at index 1
    // may keep it out.
    iap2(rig, 0);
    hid(rig, 1, "pad", 2);
    rig.pool.U32(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, 1, 3);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_HID(message), DAX_OK);
    EXPECT_EQ(BuiltParams(message), (Params{{29, GroupBytes({{0, U16(1)}, {1, Text("pad")}, {2, {2}}, {3, U16(3)}})}}));
    // The listener's numbers are not pool indices: the entries here are at 0 and 1, yet the calls
    // carry 0 and 3.
    EXPECT_EQ(rig.listener.Calls(), (std::vector<std::string>{"OnIdentifyHID 0", "OnIdentifyHID 3"}));
  }
  {
    SCOPED_TRACE("USB device mode and USB: native components skipped");
    Iap2EngineRig rig(1);
    rig.wire->SetU32(CTLI_PARAM_STATE, 1);
    hid(rig, 1, "knob", 1);
    rig.pool.U32(DAXMETANAME_IAP_HID_USBHOST_TRANS_COMP_ID, 1, 1).U32(DAXMETANAME_IAP_HID_USBHOST_TRANS_IF_NUM, 1, 5);
    hid(rig, 2, "pad", 2);
    rig.pool.U32(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, 2, 3);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_HID(message), DAX_OK);
    // Both entries are well formed but fit neither the transport nor the mode. Skipping them is a
    // success with an empty message, not an error.
    EXPECT_EQ(message.Params().Count(), 0u);
  }
  typedef void (*Configure)(Iap2EngineRig&);
  const struct {
    const char* name;
    Configure configure;
  } kFaults[] = {
      {"no function", [](Iap2EngineRig& r) { r.pool.Text(DAXMETANAME_IAP_HID_COMPONENT_NAME, 0, "x"); }},
      {"both native transports",
       [](Iap2EngineRig& r) {
         r.pool.Text(DAXMETANAME_IAP_HID_COMPONENT_NAME, 0, "x").U32(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, 0, 1);
         // A component can belong to one native transport at most, so having both ids is refused
         // even though name and function are present.
         r.pool.U32(DAXMETANAME_IAP_HID_USBHOST_TRANS_COMP_ID, 0, 1).U32(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, 0, 1);
       }},
      {"iAP2 component without descriptor",
       [](Iap2EngineRig& r) {
         r.pool.Text(DAXMETANAME_IAP_HID_COMPONENT_NAME, 0, "x").U32(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, 0, 1);
         r.pool.U32(DAXMETANAME_IAP_HID_VENDOR_ID, 0, 1).U32(DAXMETANAME_IAP_HID_PRODUCT_ID, 0, 2);
       }},
  };
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig(1);
    c.configure(rig);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    EXPECT_EQ(rig.engine.Identify_HID(message), DAXERR_INVALID_ARG);
  }
}

/// A pool that also holds several 32-bit entries of one key at one index
/// (engine types and states, one per engine), which an add cannot make:
/// walks see them after the pool's own items.
class PoolWithRepeatedEntries final : public ForwardingPool {
 public:
  // One additional entry. The order of the extras is the order in which a walk meets them, so an
  // engine and its state have to be listed next to each other.
  struct Extra {
    std::string key;
    uint32_t index;
    uint32_t value;
  };
  PoolWithRepeatedEntries(IDaxPool* inner, std::vector<Extra> extras)
      : ForwardingPool(inner), m_extras(std::move(extras)) {}
  VelmoraError GetItemCount(uint32_t* count) override {
    // The extras are added to the count so that a walk up to the count reaches them.
    VelmoraError err = inner()->GetItemCount(count);
    *count += static_cast<uint32_t>(m_extras.size());
    return err;
  }
  VelmoraError GetItem(uint32_t position, DaxString* name, uint32_t* stamp, uint32_t* index, uint32_t* type) override {
    uint32_t own = 0;
    inner()->GetItemCount(&own);
    // Positions start at 1. With 10 items of its own, position 10 is the last one of the inner
    // pool and position 11 is the first extra.
    if (position <= own) return inner()->GetItem(position, name, stamp, index, type);
    const Extra& e = m_extras.at(position - own - 1);
    name->assign(e.key.c_str());
    *stamp = kExtra | (position - own - 1);
    *index = e.index;
    // The type is optional for the caller, so a null pointer is accepted here.
    if (type) *type = DAX_POOL_UINT32;
    return DAX_OK;
  }
  VelmoraError GetUint32(const char* k, uint32_t s, uint32_t i, uint32_t* v) override {
    // A marked stamp alone selects the extra; key and index are ignored. Stamp 0x80000003 reads
    // the fourth extra. A lookup with an unmarked stamp goes to the inner pool and does not find
    // the extras.
    if (s & kExtra) {
      *v = m_extras.at(s & ~kExtra).value;
      return DAX_OK;
    }
    return inner()->GetUint32(k, s, i, v);
  }

 private:
  // The top bit tells the extras' stamps from those of the inner pool, and the lower bits hold the
  // position in m_extras. This requires that the inner pool's own stamps leave that bit clear.
  static constexpr uint32_t kExtra = 0x80000000u;
  std::vector<Extra> m_extras;
};

// The first block writes location, vehicle and route guidance groups into one message and compares
// them byte by byte. The table then checks location and vehicle alone, mostly with incomplete or
// surplus entries.
TEST(Iap2ComponentsTest, LocationVehicleAndRouteGuidance) {
  {
    SCOPED_TRACE("location mask 0x5, two vehicle engines, limits only where configured");
    Iap2EngineRig rig;
    // Each set bit of the mask adds an empty member numbered 17 plus its position: 0x5 has bits 0
    // and 2 and gives members 17 and 19.
    rig.pool.Text(DAXMETANAME_IAP_LOC_COMPONENT_NAME, 1, "gps").U32(DAXMETANAME_IAP_LOC_CAPABILITIES_BITMASK, 1, 0x5);
    rig.pool.Text(DAXMETANAME_IAP_VEHICLE_INFO_NAME, 2, "car").Text(DAXMETANAME_IAP_VEHICLE_INFO_DISPLAYNAME, 2, "Car");
    rig.pool.Text(DAXMETANAME_IAP_VEHICLE_STATUS_NAME, 2, "state").U32(DAXMETANAME_IAP_VEHICLE_STATUS_BITMASK, 2, 0x7);
    rig.pool.Text(DAXMETANAME_IAP_RGD_COMPONENT_NAME, 1, "nav").U32(DAXMETANAME_IAP_RGD_MAX_CURRENT_ROAD_NAME_LENGTH, 1, 64);
    // Limits are written as 16 bits, so 0x10006 comes out as 6 in member 7. The limits that are
    // not configured have no member at all.
    rig.pool.U32(DAXMETANAME_IAP_RGD_MAX_LANE_GUIDANCE_STORAGE_CAPACITY, 1, 0x10006);
    // The two engines at index 2 must both appear in the vehicle's group, as members {2, {0}} and
    // {2, {2}}. The engine at index 5 belongs to no configured vehicle and must leave no trace.
    PoolWithRepeatedEntries pool(rig.pool.pool, {{DAXMETANAME_IAP_VEHICLE_INFO_ENGINE, 2, 0},
                                                 {DAXMETANAME_IAP_VEHICLE_INFO_STATUS, 2, 0x1},
                                                 {DAXMETANAME_IAP_VEHICLE_INFO_ENGINE, 2, 2},
                                                 {DAXMETANAME_IAP_VEHICLE_INFO_STATUS, 2, 0x5},
                                                 {DAXMETANAME_IAP_VEHICLE_INFO_ENGINE, 5, 1}});
    // The wrapper takes the place of the rig's own pool and must be set before Create.
    rig.open.SetPool(&pool);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    ASSERT_EQ(rig.engine.Identify_LocationInformation(message), DAX_OK);
    ASSERT_EQ(rig.engine.Identify_VehicleStatus(message), DAX_OK);
    ASSERT_EQ(rig.engine.Identify_RouteGuidance(message), DAX_OK);
    // Member order is part of the check and is not numerical: the display name, member 6, comes
    // before the engine types, and group 21 has 4 before 3.
    EXPECT_EQ(BuiltParams(message),
              (Params{{22, GroupBytes({{0, U16(1)}, {1, Text("gps")}, {17, {}}, {19, {}}})},
                      {20, GroupBytes({{0, U16(2)}, {1, Text("car")}, {6, Text("Car")}, {2, {0}}, {2, {2}}})},
                      {21, GroupBytes({{0, U16(2)}, {1, Text("state")}, {4, {}}, {3, {}}, {6, {}}, {9, {}}, {11, {}},
                                       {15, {}}})},
                      {30, GroupBytes({{0, U16(1)}, {1, Text("nav")}, {2, U16(64)}, {7, U16(6)}})}}));
    // The wrapper is declared after the rig and is therefore destroyed first. Stopping the engine
    // and clearing the pointer here keeps the rig from holding a pool that is already gone.
    rig.Stop();
    rig.open.SetPool(nullptr);
  }
  typedef void (*Configure)(TestPool&);
  const struct {
    const char* name;
    Configure configure;
    VelmoraError location, vehicle;
    // Groups in the message after both calls together.
    size_t groups;
  } kCases[] = {
      {"a location mask of 0 writes nothing",
       [](TestPool& p) { p.Text(DAXMETANAME_IAP_LOC_COMPONENT_NAME, 1, "gps"); }, DAX_OK, DAX_OK, 0},
      {"two location components",
       [](TestPool& p) {
         p.Text(DAXMETANAME_IAP_LOC_COMPONENT_NAME, 1, "a").Text(DAXMETANAME_IAP_LOC_COMPONENT_NAME, 2, "b");
       },
       DAXERR_INVALID_ARG, DAX_OK, 0},
      {"more status than information components",
       [](TestPool& p) {
         p.Text(DAXMETANAME_IAP_VEHICLE_INFO_NAME, 1, "car").Text(DAXMETANAME_IAP_VEHICLE_INFO_DISPLAYNAME, 1, "Car");
         p.Text(DAXMETANAME_IAP_VEHICLE_STATUS_NAME, 1, "s").Text(DAXMETANAME_IAP_VEHICLE_STATUS_NAME, 2, "t");
       },
       DAX_OK, DAXERR_INVALID_ARG, 0},
      {"an engine without its state",
       [](TestPool& p) {
         p.Text(DAXMETANAME_IAP_VEHICLE_INFO_NAME, 1, "car").Text(DAXMETANAME_IAP_VEHICLE_INFO_DISPLAYNAME, 1, "Car");
         // The type alone is not enough: without a matching state entry the vehicle is refused
         // instead of being written without that engine.
         p.U32(DAXMETANAME_IAP_VEHICLE_INFO_ENGINE, 1, 0);
       },
       DAX_OK, DAXERR_INVALID_ARG, 0},
      {"a vehicle without display name",
       [](TestPool& p) { p.Text(DAXMETANAME_IAP_VEHICLE_INFO_NAME, 1, "car"); }, DAX_OK, DAXERR_INVALID_ARG, 0},
      {"information without status, maps name",
       [](TestPool& p) {
         p.Text(DAXMETANAME_IAP_VEHICLE_INFO_NAME, 1, "car").Text(DAXMETANAME_IAP_VEHICLE_INFO_DISPLAYNAME, 1, "Car");
         // The maps name belongs to the vehicle's own group, so the count stays at 1. No status
         // group is added, since no status component is configured.
         p.Text(DAXMETANAME_IAP_VEHICLE_INFO_MAPSDISPLAYNAME, 1, "Maps");
       },
       DAX_OK, DAX_OK, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig;
    c.configure(rig.pool);
    ASSERT_EQ(rig.Create(), DAX_OK);
    DaxIAP2Message message(0x1D01);
    EXPECT_EQ(rig.engine.Identify_LocationInformation(message), c.location);
    EXPECT_EQ(rig.engine.Identify_VehicleStatus(message), c.vehicle);
    // The message is also counted after a failure: a refused component must not leave a half-built
    // group behind.
    EXPECT_EQ(message.Params().Count(), c.groups);
  }
}

}  // namespace
}  // namespace dax_iap_test

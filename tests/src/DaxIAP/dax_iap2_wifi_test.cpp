// The engine's Wi-Fi information sharing, assistive touch and VoiceOver
// against a scripted Apple device: the posted requests, the device's
// answers as the clients see them, and no Wi-Fi secret in any log line
// either way.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Drives the engine from both sides and checks what comes out at the other. For the device's side,
// WiFiTestDeliver wraps message bytes in a packet and calls OnPacket on the test's thread; the
// recording clients turn the callbacks into short lines that the tests compare. For the
// accessory's side, the tests call request methods and read the resulting messages back from the
// rig, waiting first because requests are posted. Clients go into rig.open before Create and are
// declared ahead of the rig, so that they outlive it. Two further tests make allocations fail one
// by one and search the captured log for passphrases.
VelmoraError WiFiTestDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

// Appends the terminating NUL, so "pw" becomes 3 bytes and an empty string would become 1. Rows
// that need a parameter with no bytes at all use {} instead.
Bytes WiFiTestText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

/// The text as the link dumps bytes ("68,75,...").
std::string WiFiTestHex(const std::string& text) {
  std::string out;
  // Room for the longest piece: a comma, two hex digits and the NUL.
  char byte[4];
  // Unsigned, since a negative char would be widened to an int with its sign and print as more
  // than two digits.
  for (unsigned char c : text) {
    snprintf(byte, sizeof byte, out.empty() ? "%02X" : ",%02X", c);
    out += byte;
  }
  return out;
}

// One object serves both interfaces, so calls of either kind land in one list in the order they
// arrive. The mutex is needed because one test delivers through the link's receive thread.
class RecordingWiFiClients : public IDaxIAPWiFiInfoSharing, public IDaxIAPAssistiveTouch {
 public:
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& info) override {
    const VelmoraIAPWiFiInformation& i = *info.get();
    // An absent text becomes "-", which keeps the positions fixed: a message without usable texts
    // is heard as "wifi 0 - -".
    return Note("wifi " + std::to_string(i.Parameter0) + " " + (i.Parameter2Present ? i.Parameter2 : "-") + " " +
                (i.Parameter3Present ? i.Parameter3 : "-"));
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return Note("config?"); }
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override {
    return Note("touch " + std::to_string(enabled));
  }
  // Swaps the list out under the lock, so a call is returned once and the next Take starts empty.
  // The table test depends on this to keep its rows apart.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    out.swap(m_calls);
    return out;
  }
  // What the callbacks return to the engine. Setting it to an error shows whether the engine hands
  // a client's result on.
  VelmoraError answer = DAX_OK;

 private:
  VelmoraError Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(line);
    return answer;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

TEST(Iap2WiFiTest, DeviceAnswersReachTheClients) {
  LogCapture log;
  RecordingWiFiClients clients;
  Iap2EngineRig rig;
  // Plain wraps the address of a local object that the test owns, so the object has to live as
  // long as the engine may call it.
  rig.open.wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>::Plain(&clients);
  rig.open.assistive_touch = DaxSharedRef<IDaxIAPAssistiveTouch>::Plain(&clients);
  ASSERT_EQ(rig.Create(), DAX_OK);
  // For 0x5403 the first parameter decides: a message led by parameter 1 is refused although
  // parameter 0 follows. A one-byte value counts as on when it is not zero, so 0x02 is heard as 1,
  // while a value of two bytes is heard as off and still succeeds.
  const struct {
    const char* name;
    Bytes message;
    VelmoraError result;
    const char* heard;  // null: no call
  } kCases[] = {
      {"touch on by any non-zero byte", Iap2ControlMessage(0x5403, {{0, {0x02}}}), DAX_OK, "touch 1"},
      {"touch off", Iap2ControlMessage(0x5403, {{0, {0x00}}}), DAX_OK, "touch 0"},
      {"first parameter not 0", Iap2ControlMessage(0x5403, {{1, {1}}, {0, {1}}}), DAXERR_INVALID_ARG, nullptr},
      {"no parameter", Iap2ControlMessage(0x5403), DAXERR_INVALID_ARG, nullptr},
      {"two bytes: off", Iap2ControlMessage(0x5403, {{0, {1, 1}}}), DAX_OK, "touch 0"},
      {"Wi-Fi information",
       Iap2ControlMessage(0x5701, {{0, {1}}, {1, WiFiTestText("x")}, {2, WiFiTestText("HomeNet")},
                                   {3, WiFiTestText("pass-9")}}),
       DAX_OK, "wifi 1 HomeNet pass-9"},
      {"a two-byte status and empty texts", Iap2ControlMessage(0x5701, {{0, {1, 2}}, {2, {}}}), DAX_OK, "wifi 0 - -"},
      {"the device asks for the configuration", Iap2ControlMessage(0x5702), DAX_OK, "config?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WiFiTestDeliver(rig, c.message), c.result);
    auto heard = clients.Take();
    // A null heard turns into an empty list, so the refused rows also prove that no client was
    // called.
    EXPECT_EQ(heard, c.heard ? std::vector<std::string>{c.heard} : std::vector<std::string>{});
  }
  // Two rows carry two bytes where one is expected, the touch value and the Wi-Fi status, but the
  // log holds this text once.
  EXPECT_EQ(log.Count("wrong message parameter length. iAP2 spec. violation!"), 1u);
  // An arbitrary code that differs from DAX_OK: it must come back unchanged from OnPacket and
  // leave one log line.
  clients.answer = 13;
  EXPECT_EQ(WiFiTestDeliver(rig, Iap2ControlMessage(0x5403, {{0, {1}}})), 13);
  EXPECT_EQ(log.Count("->OnAssistiveTouchInformation: passing information returned: "), 1u);

  // Without clients.
  Iap2EngineRig bare;
  // With no client attached, the touch state and the configuration request are refused, whereas
  // Wi-Fi information is accepted and dropped.
  ASSERT_EQ(bare.Create(), DAX_OK);
  EXPECT_EQ(WiFiTestDeliver(bare, Iap2ControlMessage(0x5403, {{0, {1}}})), DAXERR_INVALID_REQUEST);
  EXPECT_EQ(WiFiTestDeliver(bare, Iap2ControlMessage(0x5702)), DAXERR_INVALID_REQUEST);
  EXPECT_EQ(WiFiTestDeliver(bare, Iap2ControlMessage(0x5701, {{0, {1}}})), DAX_OK);
}

// A Wi-Fi information whose texts cannot all be copied reaches nobody: the
// client never sees a missing text as if the device had sent none.
TEST(Iap2WiFiTest, InformationThatCannotBeStoredReachesNobody) {
  LogCapture log;
  RecordingWiFiClients clients;
  Iap2EngineRig rig;
  rig.open.wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>::Plain(&clients);
  ASSERT_EQ(rig.Create(), DAX_OK);
  const Bytes message = Iap2ControlMessage(0x5701, {{0, {1}}, {2, WiFiTestText("HomeNet")},
                                                    {3, WiFiTestText("pass-9")}});
  uint64_t refused = 0;
  // Round n lets the nth allocation of the delivery fail. There is no upper bound here; the loop
  // ends at the first round that never reaches its failing allocation. If a delivery made 5
  // allocations, rounds 1 to 5 would each lose one and round 6 would run undisturbed.
  for (uint64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("allocation " + std::to_string(fail_at));
    // The packet is the device's: only the engine's allocations count.
    DaxIAP2Packet* packet = new DaxIAP2Packet();
    ASSERT_EQ(packet->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(),
                             static_cast<uint32_t>(message.size())),
              DAX_OK);
    // Counting covers the OnPacket call alone. Building the packet before it and taking the
    // recorded lines after it stay outside, so their allocations are neither failed nor counted.
    StartCounting(fail_at);
    VelmoraError rc = rig.engine.OnPacket(packet);
    uint64_t attempted = StopCounting();
    packet->Release();
    // A failed allocation of a log line only loses the line: the message
    // then reaches the client whole. Any other failure reaches nobody.
    if (rc == DAX_OK) {
      EXPECT_EQ(clients.Take(), std::vector<std::string>{"wifi 1 HomeNet pass-9"});
    } else {
      // Out of memory is the one error accepted here, and the client's list must be empty: a
      // partly copied record may not be passed on.
      EXPECT_EQ(rc, DAXERR_OUT_OF_MEMORY);
      EXPECT_EQ(clients.Take(), std::vector<std::string>{});
      ++refused;
    }
    // Fewer attempts than fail_at means that nothing was made to fail, so this round has to
    // succeed before the loop may end.
    if (attempted < fail_at) {
      EXPECT_EQ(rc, DAX_OK);
      break;
    }
  }
  EXPECT_GE(refused, 3u);  // the record, the decode and the texts' copies at least
  EXPECT_GE(log.Count("->OnWiFiInformation: error storing information: "), 1u);
}

TEST(Iap2WiFiTest, RequestsArePosted) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  EXPECT_EQ(rig.engine.RequestWiFiInformation(), DAX_OK);
  EXPECT_EQ(rig.engine.StartAssistiveTouch(), DAX_OK);
  EXPECT_EQ(rig.engine.StopAssistiveTouch(), DAX_OK);
  EXPECT_EQ(rig.engine.StartAssistiveTouchInformation(), DAX_OK);
  EXPECT_EQ(rig.engine.StopAssistiveTouchInformation(), DAX_OK);
  // A zeroed configuration is still sent: its message holds parameter 1 with no bytes and leaves
  // out parameters 2 to 4.
  VelmoraIAPAccessoryWiFiConfiguration none = {};
  EXPECT_EQ(rig.engine.AccessoryWiFiConfigurationInformation(none), DAX_OK);
  // Here "pw", 3 and 4 each follow a 1 and go out as parameters 2, 3 and 4, the last two as single
  // bytes.
  VelmoraIAPAccessoryWiFiConfiguration full = {"CarNet", 1, "pw", 1, 3, 1, 4};
  EXPECT_EQ(rig.engine.AccessoryWiFiConfigurationInformation(full), DAX_OK);
  // The calls above return once the request is posted, so the test waits for seven messages before
  // it compares them, in the order of the calls.
  ASSERT_TRUE(rig.WaitControl(7));
  EXPECT_EQ(rig.Control(),
            (std::vector<Bytes>{Iap2ControlMessage(0x5700), Iap2ControlMessage(0x5400), Iap2ControlMessage(0x5401),
                                Iap2ControlMessage(0x5402), Iap2ControlMessage(0x5404),
                                Iap2ControlMessage(0x5703, {{1, {}}}),
                                Iap2ControlMessage(0x5703, {{1, WiFiTestText("CarNet")},
                                                            {2, WiFiTestText("pw")},
                                                            {3, {3}},
                                                            {4, {4}}})}));
}

TEST(Iap2WiFiTest, NoSecretInAnyLogLine) {
  // The two passphrases differ, so a hit in the log tells which direction leaked.
  const std::string kSent = "accessory-passphrase-7";
  const std::string kReceived = "device-passphrase-3";
  LogCapture log;
  {
    RecordingWiFiClients clients;
    Iap2EngineRig rig;
    rig.open.wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>::Plain(&clients);
    ASSERT_EQ(rig.Create(), DAX_OK);
    VelmoraIAPAccessoryWiFiConfiguration config = {"CarNet", 1, kSent.c_str(), 0, 0, 0, 0};
    EXPECT_EQ(rig.engine.AccessoryWiFiConfigurationInformation(config), DAX_OK);
    // Waits until the device has the configuration, so that the outgoing message has passed
    // through the link before the log is searched.
    ASSERT_TRUE(rig.WaitControl(1));
    // Through the link's receive thread, as the device sends it.
    rig.device.SendData(1, Iap2ControlMessage(0x5701, {{0, {1}}, {2, WiFiTestText("HomeNet")},
                                                       {3, WiFiTestText(kReceived)}}));
    // The callback runs on another thread, hence the polling. Take empties the list, which does no
    // harm because the test needs just one non-empty result.
    ASSERT_TRUE(Eventually([&] { return !clients.Take().empty(); }));
    // The rig is stopped here and destroyed with the block, so the log is searched after the
    // traffic has ended.
    rig.Stop();
  }
  // The dumps were written (the header is there) but no secret.
  EXPECT_GT(log.Count("40,40,00"), 0u);
  // The header count above gives these zero counts their meaning: with no dump written they would
  // pass as well.
  for (const std::string& secret : {kSent, kReceived}) {
    EXPECT_EQ(log.Count(secret), 0u) << secret;
    // Searches the dumps for the first six characters in hex, "61,63,63,65,73,73" for "access". A
    // prefix also finds a dump that shows just the start of the secret.
    EXPECT_EQ(log.Count(WiFiTestHex(secret.substr(0, 6))), 0u) << secret;
  }
}


// Appends a parameter to the line when its Present flag is set, so a dropped parameter is visible
// as a gap. It has no lock, and must therefore not be attached where the link's receive thread
// delivers.
class RecordingVoiceOverClient : public IDaxIAPVoiceOver {
 public:
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& u) override {
    const VelmoraIAPVoiceOverUpdate& v = *u.get();
    std::string line = "update";
    if (v.Parameter0Present) line += " config0=" + std::to_string(v.Parameter0);
    if (v.Parameter1Present) line += " config1=" + std::to_string(v.Parameter1);
    if (v.Parameter2Present) line += " flag2=" + std::to_string(v.Parameter2);
    calls.push_back(line);
    return DAX_OK;
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& u) override {
    const VelmoraIAPVoiceOverCursorUpdate& c = *u.get();
    std::string line = "cursor";
    if (c.Parameter0Present) line += std::string(" text0='") + c.Parameter0 + "'";
    if (c.Parameter1Present) line += std::string(" text1='") + c.Parameter1 + "'";
    if (c.Parameter2Present) line += std::string(" text2='") + c.Parameter2 + "'";
    // The length is printed even when it is 0, so a cursor update without the byte parameter ends
    // in "bytes=0".
    line += " bytes=" + std::to_string(c.Parameter3Length);
    for (uint64_t i = 0; i < c.Parameter3Length; ++i) line += " " + std::to_string(c.Parameter3[i]);
    calls.push_back(line);
    return DAX_OK;
  }
  std::vector<std::string> calls;  ///< the test's thread delivers
};

TEST(Iap2VoiceOverTest, RequestsAndUpdates) {
  RecordingVoiceOverClient client;
  Iap2EngineRig rig;
  rig.open.voice_over = DaxSharedRef<IDaxIAPVoiceOver>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);
  // The arguments are packed values. The cursor move sends the low byte, 0x102 becoming 0x02. In a
  // configuration the low byte says whether the parameter is sent and the high byte is its value:
  // 0x3201 sends 0x32, 0x3200 sends nothing. The flags of the two update requests become empty
  // parameters numbered by position, so true, false, true gives 0 and 2.
  const struct {
    const char* name;
    // Captures the rig by reference and runs in the loop below, so building the table sends
    // nothing.
    std::function<VelmoraError()> call;
    Bytes sent;
  } kRequests[] = {
      {"move, low byte", [&] { return rig.engine.RequestVoiceOverMoveCursor(0x102); },
       Iap2ControlMessage(0x5601, {{0, {0x02}}})},
      {"speak without the flag", [&] { return rig.engine.RequestVoiceOverSpeakText(0, "hello"); },
       Iap2ControlMessage(0x5606)},
      {"speak an empty text", [&] { return rig.engine.RequestVoiceOverSpeakText(1, ""); }, Iap2ControlMessage(0x5606)},
      {"speak", [&] { return rig.engine.RequestVoiceOverSpeakText(3, "hi"); },
       Iap2ControlMessage(0x5606, {{0, WiFiTestText("hi")}})},
      {"configuration 0 only", [&] { return rig.engine.RequestVoiceOverConfiguration(0x3201, 0); },
       Iap2ControlMessage(0x560E, {{0, {0x32}}})},
      {"configuration 1 only", [&] { return rig.engine.RequestVoiceOverConfiguration(0x3200, 0x5001); },
       Iap2ControlMessage(0x560E, {{1, {0x50}}})},
      {"updates 0 and 2", [&] { return rig.engine.StartVoiceOverUpdates(true, false, true); },
       Iap2ControlMessage(0x560B, {{0, {}}, {2, {}}})},
      {"cursor updates 1 and 3", [&] { return rig.engine.StartVoiceOverCursorUpdates(false, true, false, true); },
       Iap2ControlMessage(0x560F, {{1, {}}, {3, {}}})},
      {"scroll", [&] { return rig.engine.RequestVoiceOverScrollPage(4); }, Iap2ControlMessage(0x5603, {{0, {4}}})},
      {"start", [&] { return rig.engine.StartVoiceOver(); }, Iap2ControlMessage(0x5612)},
      {"activate", [&] { return rig.engine.RequestVoiceOverActivateCursor(); }, Iap2ControlMessage(0x5602)},
      {"pause", [&] { return rig.engine.RequestVoiceOverPauseText(); }, Iap2ControlMessage(0x5608)},
      {"resume", [&] { return rig.engine.RequestVoiceOverResumeText(); }, Iap2ControlMessage(0x5609)},
      {"stop updates", [&] { return rig.engine.StopVoiceOverUpdates(); }, Iap2ControlMessage(0x560D)},
      {"stop cursor updates", [&] { return rig.engine.StopVoiceOverCursorUpdates(); }, Iap2ControlMessage(0x5611)},
      {"stop", [&] { return rig.engine.StopVoiceOver(); }, Iap2ControlMessage(0x5613)},
  };
  std::vector<Bytes> expected;
  for (const auto& r : kRequests) {
    EXPECT_EQ(r.call(), DAX_OK) << r.name;
    expected.push_back(r.sent);
  }
  // The loop adds one expected message per request, so the list's size is also the number to wait
  // for.
  ASSERT_TRUE(rig.WaitControl(expected.size()));
  EXPECT_EQ(rig.Control(), expected);

  // Parameter 0 has two bytes and is left out of the update, while the 5 in parameter 2 arrives as
  // 1. Hence "config1=7 flag2=1", whatever the order in the message.
  EXPECT_EQ(WiFiTestDeliver(rig, Iap2ControlMessage(0x560C, {{2, {0x05}}, {0, {1, 2}}, {1, {7}}})), DAX_OK);
  EXPECT_EQ(WiFiTestDeliver(rig, Iap2ControlMessage(0x5610, {{3, {1, 2, 3, 4, 5, 6}}})), DAX_OK);
  // Parameter 0 is sent twice and the later text wins, 'Safari' over 'Mail'. The empty parameter 2
  // counts as absent.
  EXPECT_EQ(WiFiTestDeliver(rig, Iap2ControlMessage(0x5610, {{0, WiFiTestText("Mail")}, {2, {}},
                                                             {1, WiFiTestText("button")}, {0, WiFiTestText("Safari")}})),
            DAX_OK);
  EXPECT_EQ(client.calls, (std::vector<std::string>{"update config1=7 flag2=1", "cursor bytes=6 1 2 3 4 5 6",
                                                    "cursor text0='Safari' text1='button' bytes=0"}));

  Iap2EngineRig bare;
  // Without a VoiceOver client both kinds of update are refused, unlike Wi-Fi information without
  // its client.
  ASSERT_EQ(bare.Create(), DAX_OK);
  EXPECT_EQ(WiFiTestDeliver(bare, Iap2ControlMessage(0x560C, {{0, {1}}})), DAXERR_INVALID_REQUEST);
  EXPECT_EQ(WiFiTestDeliver(bare, Iap2ControlMessage(0x5610, {{0, WiFiTestText("x")}})), DAXERR_INVALID_REQUEST);
}

}  // namespace
}  // namespace dax_iap_test

// The engine's destination sharing against a scripted Apple device: the
// posted requests byte for byte, a status that cannot be built whole is not
// sent, and the device's destinations as the client sees them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

VelmoraError DestinationTestDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

// Appends the closing zero that a text carries on the wire. Cases about texts without it spell out
// their bytes instead.
Bytes DestinationTestText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

/// The wire form of a group's parameters.
Bytes DestinationTestGroup(const std::vector<Iap2Param>& params) {
  // The first six bytes are the message header; the parameters after them are what a group
  // contains.
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}

// Writes the high byte first. Going through uint32_t keeps the bit pattern of a negative number,
// so -7 becomes FF FF FF F9.
Bytes DestinationTestLong(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}

Bytes DestinationTestPair(int32_t first, int32_t second) {
  return DestinationTestGroup({{0, DestinationTestLong(first)}, {1, DestinationTestLong(second)}});
}

/// Prints every field of a destination the client receives (a stored
/// record reads an absent text as the empty one).
class RecordingDestinationClient : public IDaxIAPDestinationInfo {
 public:
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& info) override {
    const VelmoraIAPDestinationInformation& d = *info.get();
    std::string line = "dest";
    // Texts 0, 3 and 6 are judged by their content, so absent and empty look the same here. Texts
    // 1 and 7 go by their present flag and would show up as '' if flagged but empty.
    if (d.Parameter0 && *d.Parameter0) line += std::string(" text0='") + d.Parameter0 + "'";
    if (d.Parameter1Present) line += std::string(" text1='") + d.Parameter1 + "'";
    // The cast prints the halves as signed numbers, so a received FF FF FF F9 shows as -7.
    line += " pair=" + std::to_string(static_cast<int32_t>(d.Parameter2Value0)) + "," +
            std::to_string(static_cast<int32_t>(d.Parameter2Value1));
    if (d.Parameter3 && *d.Parameter3) line += std::string(" text3='") + d.Parameter3 + "'";
    line += " pairs=[";
    for (uint64_t i = 0; i < d.PairCount; ++i)
      line += (i ? " " : "") + std::to_string(static_cast<int32_t>(d.Pairs[i].Value0)) + "," +
              std::to_string(static_cast<int32_t>(d.Pairs[i].Value1));
    line += "]";
    // With no pairs the pointer has to be null as well. A leftover array adds a word to the line
    // and so fails the comparison.
    if (!d.PairCount && d.Pairs) line += " stray-pairs";
    line += " value5=" + std::to_string(d.Parameter5);
    if (d.Parameter6 && *d.Parameter6) line += std::string(" text6='") + d.Parameter6 + "'";
    if (d.Parameter7Present) line += std::string(" text7='") + d.Parameter7 + "'";
    calls.push_back(line);
    return answer;
  }
  std::vector<std::string> calls;  ///< the test's thread delivers
  VelmoraError answer = DAX_OK;
};

TEST(Iap2DestinationTest, RequestsArePosted) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  // Bit n of the last argument becomes an empty marker n + 2 inside group 2: 5 has bits 0 and 2
  // and gives markers 2 and 4, while 0x0A has bits 1 and 3 and gives marker 3 alone. A nonzero
  // second argument sends parameter 1 and suppresses the group. A null text still sends parameter
  // 0, with no bytes in it.
  const struct {
    const char* name;
    std::function<VelmoraError()> call;
    Bytes sent;
  } kRequests[] = {
      {"start", [&] { return rig.engine.StartDestinationInformation(false); }, Iap2ControlMessage(0x10DA)},
      {"start asking for the source name", [&] { return rig.engine.StartDestinationInformation(true); },
       Iap2ControlMessage(0x10DA, {{0, {}}})},
      {"stop", [&] { return rig.engine.StopDestinationInformation(); }, Iap2ControlMessage(0x10DC)},
      {"flag a wins over flags b", [&] { return rig.engine.DestinationInformationStatus("Home", 1, 7); },
       Iap2ControlMessage(0x10DD, {{0, DestinationTestText("Home")}, {1, {}}})},
      {"bits 0 and 2 as markers 2 and 4", [&] { return rig.engine.DestinationInformationStatus("Work", 0, 5); },
       Iap2ControlMessage(0x10DD,
                          {{0, DestinationTestText("Work")}, {2, DestinationTestGroup({{2, {}}, {4, {}}})}})},
      {"bit 1 alone, bits past 2 ignored", [&] { return rig.engine.DestinationInformationStatus("x", 0, 0x0A); },
       Iap2ControlMessage(0x10DD, {{0, DestinationTestText("x")}, {2, DestinationTestGroup({{3, {}}})}})},
      {"null text, no flags", [&] { return rig.engine.DestinationInformationStatus(nullptr, 0, 0); },
       Iap2ControlMessage(0x10DD, {{0, {}}})},
  };
  std::vector<Bytes> expected;
  for (const auto& r : kRequests) {
    EXPECT_EQ(r.call(), DAX_OK) << r.name;
    expected.push_back(r.sent);
  }
  // Waits until as many messages as requests have gone out; the comparison then checks their order
  // too.
  ASSERT_TRUE(rig.WaitControl(expected.size()));
  EXPECT_EQ(rig.Control(), expected);
}

TEST(Iap2DestinationTest, AStatusThatCannotBeBuiltWholeIsNotSent) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  const Bytes whole =
      Iap2ControlMessage(0x10DD, {{0, DestinationTestText("Work")}, {2, DestinationTestGroup({{2, {}}, {4, {}}})}});
  size_t sent = 0;
  uint64_t failures = 0;
  // Each round makes a later allocation fail, and the loop has no other bound than the first round
  // that gets by. If a status took five allocations, rounds 1 to 5 would fail and round 6 would
  // succeed.
  for (uint64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("allocation " + std::to_string(fail_at));
    // Counting encloses just the engine call, so the trace text built above does not use up the
    // allocation meant to fail.
    StartCounting(fail_at);
    VelmoraError rc = rig.engine.DestinationInformationStatus("Work", 0, 5);
    uint64_t attempted = StopCounting();
    // Fewer attempts than fail_at means that the chosen failure was not reached, so this call ran
    // undisturbed and must succeed.
    if (attempted < fail_at) {
      ASSERT_EQ(rc, DAX_OK);
      ++sent;
      break;
    }
    EXPECT_EQ(rc, DAXERR_OUT_OF_MEMORY);
    ++failures;
  }
  EXPECT_GE(failures, 3u);  // the text, a marker, the group at least
  // The loop ends right after its first success, so sent is 1. The failed rounds must have added
  // nothing to what the device receives.
  ASSERT_TRUE(rig.WaitControl(sent));
  // Only the whole status reached the device: no half-built one went out.
  EXPECT_EQ(rig.Control(), std::vector<Bytes>(sent, whole));
}

TEST(Iap2DestinationTest, DestinationsReachTheClient) {
  LogCapture log;
  RecordingDestinationClient client;
  Iap2EngineRig rig;
  rig.open.destination_info = DaxSharedRef<IDaxIAPDestinationInfo>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);
  // The ids decide which half is which, not their position: 42 has id 0 and comes out first
  // although it is written last.
  const Bytes reversed = DestinationTestGroup({{1, DestinationTestLong(-7)}, {0, DestinationTestLong(42)}});
  // Repeated texts overwrite each other while repeated pairs pile up in order. The value 00 00 01
  // 00 reads as 256, and one of three bytes is skipped. A damaged group is treated more strictly
  // than a badly sized plain value: a pair needs exactly the ids 0 and 1 with four bytes each,
  // otherwise the whole message is corrupt. An entirely empty group is merely skipped.
  const struct {
    const char* name;
    Bytes message;
    VelmoraError result;
    const char* heard;  // null: no call
  } kCases[] = {
      {"every field",
       Iap2ControlMessage(0x10DB, {{0, DestinationTestText("Cafe")},
                                   {1, DestinationTestText("Main St 1")},
                                   {2, DestinationTestPair(48, 11)},
                                   {3, DestinationTestText("+49 30 1")},
                                   {4, DestinationTestPair(1, 2)},
                                   {5, {0, 0, 1, 0}},
                                   {6, DestinationTestText("Maps")},
                                   {7, DestinationTestText("cafe.example")},
                                   {9, {1}}}),
       DAX_OK,
       "dest text0='Cafe' text1='Main St 1' pair=48,11 text3='+49 30 1' pairs=[1,2] value5=256 text6='Maps' "
       "text7='cafe.example'"},
      {"pair group with ids 1 then 0", Iap2ControlMessage(0x10DB, {{2, reversed}}), DAX_OK,
       "dest pair=42,-7 pairs=[] value5=0"},
      {"three pairs in order, a later text wins",
       Iap2ControlMessage(0x10DB, {{4, DestinationTestPair(1, -1)},
                                   {0, DestinationTestText("a")},
                                   {4, DestinationTestPair(2, -2)},
                                   {0, DestinationTestText("b")},
                                   {4, DestinationTestPair(3, -3)}}),
       DAX_OK, "dest text0='b' pair=0,0 pairs=[1,-1 2,-2 3,-3] value5=0"},
      {"empty texts, a 3-byte value and empty groups are skipped",
       Iap2ControlMessage(0x10DB, {{0, {}}, {1, {}}, {5, {1, 2, 3}}, {2, {}}, {4, {}}}), DAX_OK,
       "dest pair=0,0 pairs=[] value5=0"},
      {"texts without their zero are kept up to their length",
       Iap2ControlMessage(0x10DB, {{0, {'C', 'a', 'f', 'e'}}, {1, {'x'}}, {6, {'M'}}, {7, {'a', 'b'}}}), DAX_OK,
       "dest text0='Cafe' text1='x' pair=0,0 pairs=[] value5=0 text6='M' text7='ab'"},
      {"three sub-parameters",
       Iap2ControlMessage(0x10DB, {{2, DestinationTestGroup({{0, DestinationTestLong(1)},
                                                             {1, DestinationTestLong(2)},
                                                             {1, DestinationTestLong(3)}})}}),
       DAXERR_CORRUPT, nullptr},
      {"a 2-byte member",
       Iap2ControlMessage(0x10DB, {{4, DestinationTestGroup({{0, {0, 1}}, {1, DestinationTestLong(2)}})}}),
       DAXERR_CORRUPT, nullptr},
      {"id 0 twice",
       Iap2ControlMessage(0x10DB, {{4, DestinationTestGroup({{0, DestinationTestLong(1)},
                                                             {0, DestinationTestLong(2)}})}}),
       DAXERR_CORRUPT, nullptr},
      {"a group that does not decode", Iap2ControlMessage(0x10DB, {{0, DestinationTestText("x")}, {2, {0, 9, 0}}}),
       DAXERR_CORRUPT, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared so that each case is compared with its own calls alone.
    client.calls.clear();
    EXPECT_EQ(DestinationTestDeliver(rig, c.message), c.result);
    // Comparing the whole vector also catches a second call. For the corrupt cases it demands
    // none, even where a readable text comes before the bad group.
    EXPECT_EQ(client.calls, c.heard ? std::vector<std::string>{c.heard} : std::vector<std::string>{});
  }
  // An arbitrary error that OnPacket has to hand back unchanged.
  client.answer = 13;
  EXPECT_EQ(DestinationTestDeliver(rig, Iap2ControlMessage(0x10DB, {{0, DestinationTestText("x")}})), 13);

  // Without a client the destination is decoded and dropped.
  Iap2EngineRig bare;
  ASSERT_EQ(bare.Create(), DAX_OK);
  EXPECT_EQ(DestinationTestDeliver(bare, Iap2ControlMessage(0x10DB, {{0, DestinationTestText("x")},
                                                                      {4, DestinationTestPair(1, 2)}})),
            DAX_OK);
  // The damaged group is reported although nobody is listening, which shows that decoding comes
  // before the check for a client.
  EXPECT_EQ(DestinationTestDeliver(bare, Iap2ControlMessage(0x10DB, {{4, {1, 2}}})), DAXERR_CORRUPT);
}

}  // namespace
}  // namespace dax_iap_test

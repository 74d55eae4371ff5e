// The engine's External Accessory sessions against a scripted device: the
// openings and closings the device sends, the data on the EA session, the
// accessory's status answers and its data cut to the device's packets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaxMetaNames.h"
#include "eventually.h"
#include "iap2_engine_rig.h"

namespace dax_iap_test {
namespace {

// Checks the engine's accessory-session handling from both ends of the link. The inbound cases
// hand packets straight to OnPacket through this helper, so the returned code can be compared
// along with the calls the listener recorded. The outbound tests go through EapTestConfigure
// before Create, because the link proposal is built from the pool during Create, and then compare
// what the scripted device took. Every table case builds its own rig, so no session, listener call
// or taken packet carries over to the next.
VelmoraError EapTestDeliver(Iap2EngineRig& rig, uint8_t session, const Bytes& payload) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, session, DaxWeakRef<DaxIAPResponse>(), payload.data(), static_cast<uint32_t>(payload.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  p->Release();
  return result;
}

/// A rig whose device answers the SYN with a maximum packet length of 128
/// and takes the External Accessory session.
void EapTestConfigure(Iap2EngineRig& rig, bool status_declared) {
  // One bundle id with no native transport id beside it makes Create propose the External
  // Accessory session, link session 3; without it the device would have no such session to take
  // data on.
  rig.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.example.proto");
  if (status_declared) rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, 1, 0xEA03);
  // Bytes 2 and 3 of the SYN hold the maximum packet length, high byte first, so 0 and 128 give
  // 0x0080. The other bytes go back as proposed, which accepts the sessions too.
  rig.device.syn_answer = [](const Bytes& proposal, int) {
    Bytes answer = proposal;
    answer[2] = 0;
    answer[3] = 128;
    return answer;
  };
}

TEST(Iap2EapTest, SessionOpeningsClosingsAndData) {
  // In a start (0xEA00) parameter 0 is the 1-byte protocol id and parameter 1 the 2-byte session
  // id, high byte first: {0, 7} is session 7. The recorded call reads event, session, protocol, so
  // a stop of session 7 shows as "2 7 0".
  const struct {
    const char* name;
    uint8_t session;  // link session
    Bytes payload;
    // What the listener returns from its callback. Codes 16 and 25 still leave OnPacket with
    // DAX_OK, while 12 is passed on to its caller.
    VelmoraError listener_answer;
    VelmoraError result;
    const char* call;  // null: none
  } kCases[] = {
      {"start", 1, Iap2ControlMessage(0xEA00, {{0, {2}}, {1, {0, 7}}}), DAX_OK, DAX_OK, "OnEAPSessionEvent 0 7 2"},
      {"start, session id first", 1, Iap2ControlMessage(0xEA00, {{1, {0, 8}}, {0, {1}}}), DAX_OK, DAX_OK,
       "OnEAPSessionEvent 0 8 1"},
      {"two protocol ids: the first counts", 1, Iap2ControlMessage(0xEA00, {{0, {3}}, {0, {4}}, {1, {0, 9}}}), DAX_OK,
       DAX_OK, "OnEAPSessionEvent 0 9 3"},
      {"a 2-byte protocol id", 1, Iap2ControlMessage(0xEA00, {{0, {0, 3}}, {1, {0, 9}}}), DAX_OK, DAXERR_INVALID_ARG,
       nullptr},
      {"no session id", 1, Iap2ControlMessage(0xEA00, {{0, {3}}}), DAX_OK, DAXERR_INVALID_ARG, nullptr},
      {"registry answers 16", 1, Iap2ControlMessage(0xEA00, {{0, {1}}, {1, {0, 10}}}), DAXERR_NOT_IMPLEMENTED, DAX_OK,
       "OnEAPSessionEvent 0 10 1"},
      {"registry answers 25", 1, Iap2ControlMessage(0xEA00, {{0, {1}}, {1, {0, 11}}}), DAXERR_WRONG_TYPE, DAX_OK,
       "OnEAPSessionEvent 0 11 1"},
      {"registry answers 12", 1, Iap2ControlMessage(0xEA00, {{0, {1}}, {1, {0, 12}}}), DAXERR_OUT_OF_MEMORY,
       DAXERR_OUT_OF_MEMORY, "OnEAPSessionEvent 0 12 1"},
      {"stop", 1, Iap2ControlMessage(0xEA01, {{0, {0, 7}}}), DAX_OK, DAX_OK, "OnEAPSessionEvent 2 7 0"},
      {"stop with a 1-byte id", 1, Iap2ControlMessage(0xEA01, {{0, {7}}}), DAX_OK, DAXERR_INVALID_ARG, nullptr},
      {"data", 3, {0, 7, 1, 2, 3}, DAX_OK, DAX_OK, "OnEAPSessionData 7 3"},
      {"only the session id: empty data", 3, {0, 7}, DAX_OK, DAX_OK, "OnEAPSessionData 7 0"},
      {"shorter than the id", 3, {7}, DAX_OK, DAXERR_INVALID_ARG, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig;
    ASSERT_EQ(rig.Create(), DAX_OK);
    rig.listener.answer = c.listener_answer;
    EXPECT_EQ(EapTestDeliver(rig, c.session, c.payload), c.result);
    std::vector<std::string> calls = rig.listener.Calls();
    // The whole list is compared, so a second call fails the case as well as a wrong one; a
    // payload refused with DAXERR_INVALID_ARG must not reach the listener.
    if (c.call) EXPECT_EQ(calls, std::vector<std::string>{c.call});
    else EXPECT_TRUE(calls.empty());
  }
}

TEST(Iap2EapTest, StatusAnswersNeedTheirMessageDeclared) {
  {
    Iap2EngineRig rig;
    EapTestConfigure(rig, false);
    ASSERT_EQ(rig.Create(), DAX_OK);
    rig.device.SendData(1, Iap2ControlMessage(0x1D02));
    ASSERT_EQ(rig.engine.WaitIdentification(), DAX_OK);
    // With 0xEA03 undeclared, status 0 still returns DAX_OK although nothing is sent; status 1 is
    // refused.
    EXPECT_EQ(rig.engine.StatusExternalAccesoryProtocolSession(7, 0), DAX_OK);
    EXPECT_EQ(rig.engine.StatusExternalAccesoryProtocolSession(7, 1), DAXERR_NOT_HONOURED);
    EXPECT_TRUE(rig.Control().empty());
  }
  Iap2EngineRig rig;
  EapTestConfigure(rig, true);
  ASSERT_EQ(rig.Create(), DAX_OK);
  rig.device.SendData(1, Iap2ControlMessage(0x1D02));
  ASSERT_EQ(rig.engine.WaitIdentification(), DAX_OK);
  EXPECT_EQ(rig.engine.StatusExternalAccesoryProtocolSession(7, 0), DAX_OK);
  EXPECT_EQ(rig.engine.StatusExternalAccesoryProtocolSession(7, 1), DAX_OK);
  // Fatal on failure, because the next lines index the first two messages.
  ASSERT_TRUE(rig.WaitControl(2));
  EXPECT_EQ(rig.Control()[0], Iap2ControlMessage(0xEA03, {{0, {0, 7}}, {1, {0}}}));
  EXPECT_EQ(rig.Control()[1], Iap2ControlMessage(0xEA03, {{0, {0, 7}}, {1, {1}}}));
}

TEST(Iap2EapTest, DataIsCutToTheDevicesPackets) {
  const struct {
    // Of the 128 bytes, 10 go to the link packet's own framing and 2 to the session id, leaving
    // 116 for data: 300 is cut into 116 + 116 + 68, and 117 leaves a last piece of 1. Zero bytes
    // succeed without a packet.
    size_t bytes;
    bool synchronous;
    std::vector<size_t> pieces;  // data bytes per packet
  } kCases[] = {
      {300, true, {116, 116, 68}},
      {300, false, {116, 116, 68}},
      {116, true, {116}},
      {117, true, {116, 1}},
      {0, true, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.synchronous ? " sync" : " async"));
    Iap2EngineRig rig;
    EapTestConfigure(rig, false);
    ASSERT_EQ(rig.Create(), DAX_OK);
    Bytes data(c.bytes);
    // The pattern repeats only after 256 bytes, so pieces lost or swapped change the joined bytes:
    // the second piece starts with 116 * 7 = 812, cut to 44.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(rig.engine.SendEAPData(0x0102, data.data(), data.size(), c.synchronous), DAX_OK);
    if (c.synchronous && !c.pieces.empty()) {
      // The synchronous send returned after the device took the last piece.
      EXPECT_EQ(rig.device.Taken(3).size(), c.pieces.size());
    }
    // An asynchronous send may return before the device has its pieces, hence the wait.
    ASSERT_TRUE(Eventually([&] { return rig.device.Taken(3).size() == c.pieces.size(); }));
    Bytes joined;
    std::vector<Bytes> taken = rig.device.Taken(3);
    for (size_t i = 0; i < taken.size(); ++i) {
      // Guards the two reads below and the unsigned size() - 2, which would wrap for a shorter
      // packet.
      ASSERT_GE(taken[i].size(), 2u);
      // Each piece repeats the session id 0x0102, high byte first, not just the first one.
      EXPECT_EQ(taken[i][0], 0x01);
      EXPECT_EQ(taken[i][1], 0x02);
      EXPECT_EQ(taken[i].size() - 2, c.pieces[i]);
      joined.insert(joined.end(), taken[i].begin() + 2, taken[i].end());
    }
    EXPECT_EQ(joined, data);
  }
}

}  // namespace
}  // namespace dax_iap_test

// The identification exchange against a scripted Apple device: what the
// engine sends for StartIdentification, how a rejection repairs the pool
// and retries or gives up with CancelIdentification, what a user's
// identification-result handler steers, and the acceptance that follows.

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "DaxMetaNames.h"
#include "DaxPoolUtils.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Tests drive a real engine from the device side: they fill the rig's pool and options, call
// Create, then push control messages in and inspect what comes back. Configuration has to precede
// Create, and each wait for a reply has to precede the checks on it, because the engine answers on
// its own thread. Message 0x1D00 starts the exchange, 0x1D01 carries the identification, 0x1D02
// accepts it, 0x1D03 rejects it and 0x1D05 cancels. Decoded replies, the pool's contents after a
// repair and the result of the engine's waits together show which path was taken.
const DaxLogEx::Description kIdentFlowTestLog = {"Velmora/iAP/test", "IdentFlowTest", 0};
const DaxLogEx::Logger s_ident_flow_test_log(kIdentFlowTestLog);

/// One control message the accessory sent: its id and parameters.
struct SentMessage {
  uint16_t id;
  // A multimap because a parameter id may occur more than once in a message. Iteration runs in
  // ascending id order, not in the order on the wire.
  std::multimap<uint32_t, Bytes> params;
  bool Has(uint32_t param) const { return params.count(param) != 0; }
};

// Decodes every captured control payload, in the order the rig holds them. A payload that does not
// decode is skipped, so the result can be shorter than rig.Control().
std::vector<SentMessage> SentMessages(Iap2EngineRig& rig) {
  std::vector<SentMessage> out;
  for (const Bytes& payload : rig.Control()) {
    DaxIAP2Message message(0);
    if (message.Decode(payload.data(), payload.size()) != DAX_OK) continue;
    SentMessage m{static_cast<uint16_t>(message.Id()), {}};
    for (uint32_t i = 0; i < message.Params().Count(); ++i) {
      const auto& e = message.Params().At(i);
      // The bytes are copied, so the result does not depend on the lifetime of the message, which
      // ends with this loop pass.
      m.params.insert({e.id, Bytes(e.data, e.data + e.length)});
    }
    out.push_back(m);
  }
  return out;
}

/// Ids of the accessory's messages, in order.
std::vector<uint16_t> SentIds(Iap2EngineRig& rig) {
  std::vector<uint16_t> ids;
  for (const auto& m : SentMessages(rig)) ids.push_back(m.id);
  return ids;
}

// Packs ids as a message list parameter holds them: two bytes each, high byte first, with no count
// or separator. {0x4158, 0x5000} becomes 41 58 50 00.
Bytes IdBytes(const std::vector<uint16_t>& ids) {
  Bytes out;
  for (uint16_t id : ids) out.insert(out.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
  return out;
}

/// ids with a stray last byte, which a reader ignores.
Bytes OddTail(Bytes ids) {
  ids.push_back(0x41);
  return ids;
}

// Reads a key's values as a plain vector for comparison. The read's result code is not looked at;
// a key whose entries are all gone is expected to compare equal to {}.
std::vector<uint32_t> PoolValues(IDaxPool* pool, const char* key) {
  DaxArray<uint32_t> values(1);
  get_array_from_pool(pool, key, &values);
  return std::vector<uint32_t>(values.data(), values.data() + values.length());
}

/// A configuration that identifies: a language and the given lists.
void Identifiable(TestPool& pool, const std::vector<uint16_t>& send, const std::vector<uint16_t>& recv) {
  pool.Text(DAXMETANAME_IAP_CURRENT_LANGUAGE, 0, "en");
  // List entries are numbered from 1, while the language sits at index 0. An empty list writes no
  // entry at all.
  for (size_t i = 0; i < send.size(); ++i) pool.U32(DAXMETANAME_IAP_SEND_MSGS, i + 1, send[i]);
  for (size_t i = 0; i < recv.size(); ++i) pool.U32(DAXMETANAME_IAP_RECV_MSGS, i + 1, recv[i]);
}

/// A client handler that answers a fixed code and keeps what it was told.
class RecordingResultHandler : public IDaxIAPIdentificationResult {
 public:
  // The answer is fixed per handler, so one object stands for one row of the steering table.
  explicit RecordingResultHandler(VelmoraError answer) : m_answer(answer) {}
  VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection*) override { return 18; }
  VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection* rejection) override {
    last = *rejection;
    // The ids are copied during the call, so later checks do not rely on storage the rejection
    // refers to. Copying the struct into last alone would not ensure that.
    sent.assign(rejection->MessagesSentByAccessoryIds,
                rejection->MessagesSentByAccessoryIds + rejection->MessagesSentByAccessoryCount);
    ++calls;
    return m_answer;
  }
  VelmoraIAPIdentificationRejection last = {};
  std::vector<uint16_t> sent;
  int calls = 0;

 private:
  VelmoraError m_answer;
};

// Fills the pool with optional entries besides the required ones, so that one message shows the
// contribution of each builder.
TEST(Iap2IdentificationFlowTest, StartIdentificationSendsEveryBuildersParameters) {
  Iap2EngineRig rig;
  rig.wire->SetU32(CTLI_PARAM_STATE, 2);
  Identifiable(rig.pool, {0x5000}, {0x5001});
  rig.pool.Text(DAXMETANAME_IAP_ACCESSORY_NAME, 0, "Car");
  rig.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "usb");
  rig.pool.Text(DAXMETANAME_IAP_RGD_COMPONENT_NAME, 1, "nav");
  ASSERT_EQ(rig.Create(), DAX_OK);
  rig.device.SendData(1, Iap2ControlMessage(0x1D00));
  ASSERT_TRUE(rig.WaitControl(1));
  auto sent = SentMessages(rig);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 0x1D01);
  std::vector<uint32_t> ids;
  for (const auto& p : sent[0].params) ids.push_back(p.first);
  // The ids come out of a multimap, so this compares the sorted set, repeats included, and says
  // nothing about the order in which the engine wrote them.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 30}));
  // Parameter 6 carries the ids the accessory sends and 7 those it receives; swapping the two
  // lists would fail here.
  EXPECT_EQ(sent[0].params.find(6)->second, IdBytes({0x5000}));
  EXPECT_EQ(sent[0].params.find(7)->second, IdBytes({0x5001}));
  EXPECT_EQ(rig.listener.Calls(), std::vector<std::string>{"OnIdentifyHID 0"});
  rig.device.SendData(1, Iap2ControlMessage(0x1D02));
  EXPECT_EQ(rig.engine.WaitIdentification(), DAX_OK);
}

TEST(Iap2IdentificationFlowTest, BuilderFailuresAndAnUnknownTransportEndTheStartUp) {
  {
    SCOPED_TRACE("no current language");
    Iap2EngineRig rig;
    ASSERT_EQ(rig.Create(), DAX_OK);
    rig.device.SendData(1, Iap2ControlMessage(0x1D00));
    // The failure comes before anything is sent: the wait reports the bad configuration and the
    // device has received no control message.
    EXPECT_EQ(rig.engine.WaitIdentification(), DAXERR_INVALID_ARG);
    EXPECT_TRUE(rig.Control().empty());
  }
  {
    SCOPED_TRACE("transport protocol unknown");
    // The rig's argument selects the transport protocol. The pool is complete here, so the missing
    // language of the block above cannot be the cause of the failure.
    Iap2EngineRig rig(0);
    Identifiable(rig.pool, {}, {});
    ASSERT_EQ(rig.Create(), DAX_OK);
    rig.device.SendData(1, Iap2ControlMessage(0x1D00));
    EXPECT_EQ(rig.engine.WaitAuthentication(), DAXERR_NOT_AVAILABLE);
  }
}

TEST(Iap2IdentificationFlowTest, RejectionsRepairThePoolAndRetryOrGiveUp) {
  // A plain function pointer, so the lambdas in the table must stay free of captures to convert to
  // it.
  typedef void (*Configure)(Iap2EngineRig&);
  const struct {
    const char* name;
    bool carplay;
    Configure configure;
    std::vector<Iap2Param> rejected;
    std::vector<uint16_t> sent_ids;  // after StartIdentification and the rejection
    const char* key;                 // a key whose values are checked after the repair
    // Expected pool contents in order. In the first row 0x4158 is listed twice and rejected once
    // as bytes 41 58 41: both entries go, the odd byte is ignored, and four 0x4C.. ids are
    // appended because 0x4E0C is not in the receive list. In the fifth row 0x4C02 is already
    // present and is not added twice; growing the lists alone does not earn a retry, so that row
    // ends in 0x1D05. In the last row one rejected parameter 24 removes one of two type 3
    // transports, leaving {1, 3}.
    std::vector<uint32_t> values;
  } kCases[] = {
      {"a rejected sent message is removed and identification sent again", false,
       [](Iap2EngineRig& r) { Identifiable(r.pool, {0x4158, 0x5000, 0x4158}, {}); },
       {{6, OddTail(IdBytes({0x4158}))}}, {0x1D01, 0x1D01}, DAXMETANAME_IAP_SEND_MSGS,
       {0x5000, 0x4C00, 0x4C02, 0x4C03, 0x4C05}},
      {"a rejected received message likewise", false,
       [](Iap2EngineRig& r) { Identifiable(r.pool, {}, {0x4E0C, 0x5001}); }, {{7, IdBytes({0x5001})}},
       {0x1D01, 0x1D01}, DAXMETANAME_IAP_RECV_MSGS, {0x4E0C}},
      {"general rejection with CarPlay, a product plan and the UUID notification: the plan goes", true,
       [](Iap2EngineRig& r) {
         Identifiable(r.pool, {}, {0x4E0C});
         r.pool.Text(DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, 0, "plan");
       },
       {}, {0x1D01, 0x1D01}, DAXMETANAME_IAP_RECV_MSGS, {0x4E0C}},
      {"general rejection without CarPlay: cancelled", false,
       [](Iap2EngineRig& r) {
         Identifiable(r.pool, {}, {0x4E0C});
         r.pool.Text(DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, 0, "plan");
       },
       {}, {0x1D01, 0x1D05}, DAXMETANAME_IAP_RECV_MSGS, {0x4E0C}},
      {"without the UUID notification the media-library messages are appended", false,
       [](Iap2EngineRig& r) { Identifiable(r.pool, {0x4C02}, {0x5001}); }, {}, {0x1D01, 0x1D05},
       DAXMETANAME_IAP_SEND_MSGS, {0x4C02, 0x4C00, 0x4C03, 0x4C05}},
      {"a rejected product plan without the UUID notification: removed, lists grown, retried", true,
       [](Iap2EngineRig& r) {
         Identifiable(r.pool, {}, {0x5001});
         r.pool.Text(DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, 0, "plan");
       },
       {{34, {}}}, {0x1D01, 0x1D01}, DAXMETANAME_IAP_RECV_MSGS, {0x5001, 0x4C01, 0x4C04}},
      {"rejected Bluetooth HID components are removed", false,
       [](Iap2EngineRig& r) {
         Identifiable(r.pool, {}, {});
         r.pool.Text(DAXMETANAME_IAP_HID_COMPONENT_NAME, 2, "pad").U32(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, 2, 1);
         r.pool.U32(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, 2, 1);
       },
       {{29, {}}}, {0x1D01, 0x1D01}, DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, {}},
      {"rejected wireless CarPlay components are removed by count", false,
       [](Iap2EngineRig& r) {
         Identifiable(r.pool, {}, {});
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 1, "usb");
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 3).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 2, "w1");
         r.pool.U32(DAXMETANAME_IAP_TRANSPORT_TYPE, 3, 3).Text(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, 3, "w2");
       },
       {{24, {}}}, {0x1D01, 0x1D01}, DAXMETANAME_IAP_TRANSPORT_TYPE, {1, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Iap2EngineRig rig;
    rig.wire->SetU32(CTLI_PARAM_STATE, 2);
    rig.open.carplay = c.carplay ? 1 : 0;
    c.configure(rig);
    ASSERT_EQ(rig.Create(), DAX_OK);
    rig.device.SendData(1, Iap2ControlMessage(0x1D00));
    // The rejection must answer an identification already sent, so the first message is awaited
    // before 0x1D03 goes out.
    ASSERT_TRUE(rig.WaitControl(1));
    rig.device.SendData(1, Iap2ControlMessage(0x1D03, c.rejected));
    // The count is cumulative: two means the first identification plus the retry or the
    // cancellation. The pool is read only after this, since the repair comes before the retry that
    // is built from it.
    ASSERT_TRUE(rig.WaitControl(2));
    EXPECT_EQ(SentIds(rig), c.sent_ids);
    EXPECT_EQ(PoolValues(rig.pool.pool, c.key), c.values);
    auto sent = SentMessages(rig);
    if (c.sent_ids.back() == 0x1D05) {
      EXPECT_EQ(rig.engine.WaitIdentification(), DaxIAP2::kIdentificationGivenUp);
      EXPECT_TRUE(sent.back().params.empty());
    } else {
      // Parameter 34 is the product plan. In the rows that configure one and retry, this shows
      // that the repair dropped it; in the other rows it was never there.
      EXPECT_FALSE(sent.back().Has(34));
      // Among the retried rows only the first checks the send list. There the new message must
      // carry the repaired list, which proves the retry was rebuilt from the pool and not
      // replayed.
      if (strcmp(c.key, DAXMETANAME_IAP_SEND_MSGS) == 0) {
        std::vector<uint16_t> kept(c.values.begin(), c.values.end());
        EXPECT_EQ(sent.back().params.find(6)->second, IdBytes(kept));
      }
      // Accepting the retry shows that a rejection leaves the engine able to finish identification
      // normally.
      rig.device.SendData(1, Iap2ControlMessage(0x1D02));
      EXPECT_EQ(rig.engine.WaitIdentification(), DAX_OK);
    }
  }
}

TEST(Iap2IdentificationFlowTest, AUserHandlerSteersTheRetry) {
  const struct {
    const char* name;
    VelmoraError answer;
    std::vector<uint16_t> sent_ids;
    // The handler never touches the pool, so answers 40 and 0 leave the same list here. Only 149
    // changes it: 0x4158 goes and the four 0x4C.. ids are appended.
    std::vector<uint32_t> send_msgs;  // after the rejection
  } kCases[] = {
      {"40 repeats the same identification", 40, {0x1D01, 0x1D01}, {0x4158, 0x5000}},
      {"149 runs the engine's own repair", 149, {0x1D01, 0x1D01}, {0x5000, 0x4C00, 0x4C02, 0x4C03, 0x4C05}},
      {"0 retries as the handler left the pool", 0, {0x1D01, 0x1D01}, {0x4158, 0x5000}},
      {"anything else gives up", 7, {0x1D01, 0x1D05}, {0x4158, 0x5000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig, so it is destroyed after the engine that calls it.
    RecordingResultHandler handler(c.answer);
    Iap2EngineRig rig;
    rig.wire->SetU32(CTLI_PARAM_STATE, 2);
    rig.open.strict = 1;
    rig.open.identification_result = DaxSharedRef<IDaxIAPIdentificationResult>::Plain(&handler);
    Identifiable(rig.pool, {0x4158, 0x5000}, {});
    ASSERT_EQ(rig.Create(), DAX_OK);
    rig.device.SendData(1, Iap2ControlMessage(0x1D00));
    ASSERT_TRUE(rig.WaitControl(1));
    // Each parameter maps to something checked below: 0 sets Name, 6 brings the id list, and the
    // two 18s make a component count of 2. The unknown 99 must not disturb the rest.
    rig.device.SendData(1, Iap2ControlMessage(0x1D03, {{0, {}}, {6, IdBytes({0x4158})}, {18, {}}, {18, {}}, {99, {}}}));
    ASSERT_TRUE(rig.WaitControl(2));
    EXPECT_EQ(SentIds(rig), c.sent_ids);
    EXPECT_EQ(PoolValues(rig.pool.pool, DAXMETANAME_IAP_SEND_MSGS), c.send_msgs);
    // Safe to read now: the second control message depends on the handler's answer, so the call
    // has returned.
    EXPECT_EQ(handler.calls, 1);
    EXPECT_TRUE(handler.last.Name);
    EXPECT_TRUE(handler.last.MessagesSentByAccessory);
    EXPECT_EQ(handler.sent, std::vector<uint16_t>{0x4158});
    EXPECT_EQ(handler.last.iAP2HIDComponentCount, 2u);
    EXPECT_FALSE(handler.last.ModelIdentifier);
    if (c.answer == 7) {
      EXPECT_EQ(rig.engine.WaitIdentification(), DaxIAP2::kIdentificationGivenUp);
    }
    // The retried rows never receive an acceptance, so the exchange is stopped here while the
    // handler still exists.
    rig.Stop();
  }
  // Without the strict option the client is not asked.
  RecordingResultHandler handler(7);
  Iap2EngineRig rig;
  rig.open.identification_result = DaxSharedRef<IDaxIAPIdentificationResult>::Plain(&handler);
  Identifiable(rig.pool, {0x4158, 0x5000}, {});
  ASSERT_EQ(rig.Create(), DAX_OK);
  rig.device.SendData(1, Iap2ControlMessage(0x1D00));
  ASSERT_TRUE(rig.WaitControl(1));
  rig.device.SendData(1, Iap2ControlMessage(0x1D03, {{6, IdBytes({0x4158})}}));
  ASSERT_TRUE(rig.WaitControl(2));
  EXPECT_EQ(handler.calls, 0);
  EXPECT_EQ(SentIds(rig), (std::vector<uint16_t>{0x1D01, 0x1D01}));
}

TEST(Iap2IdentificationFlowTest, CallStateStaysLegacyOnlyWhenSendDtmfWasRepairedAway) {
  // Shared by both rows and declared outside the loop, so it outlives each rig that refers to it.
  CallbackHolder<IDaxIAPCommunications> communications("IAPCommunications", nullptr, s_ident_flow_test_log);
  const struct {
    const char* name;
    bool reject;
    const char* properties;
  } kCases[] = {
      {"SendDTMF accepted", false, "call_ctrl=0x00000080, call_state=default"},
      {"SendDTMF rejected and removed", true, "call_ctrl=0x00000000, call_state=legacy"},
  };
  LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The capture spans both rows; without clearing it the counts of one would leak into the next.
    log.Clear();
    Iap2EngineRig rig;
    rig.open.communications = DaxSharedRef<IDaxIAPCommunications>::Plain(&communications);
    Identifiable(rig.pool, {0x4161}, {});
    ASSERT_EQ(rig.Create(), DAX_OK);
    rig.device.SendData(1, Iap2ControlMessage(0x1D00));
    ASSERT_TRUE(rig.WaitControl(1));
    if (c.reject) {
      rig.device.SendData(1, Iap2ControlMessage(0x1D03, {{6, IdBytes({0x4161})}}));
      ASSERT_TRUE(rig.WaitControl(2));
      // Exactly one removal, since 0x4161 is in the send list once.
      EXPECT_EQ(log.Count("IDaxPool::RemoveItem(): removed"), 1u);
    }
    rig.device.SendData(1, Iap2ControlMessage(0x1D02));
    EXPECT_EQ(rig.engine.WaitIdentification(), DAX_OK);
    // Read after identification has completed, because the logged call properties depend on
    // whether 0x4161 survived the exchange.
    EXPECT_EQ(log.Count(c.properties), 1u);
  }
}

TEST(Iap2IdentificationFlowTest, AnAbortEndsAnIdentificationWaitingForItsAcknowledgement) {
  // The device takes IdentificationInformation but never acknowledges it:
  // the control thread waits in its synchronous send until the abort.
  Iap2EngineRig rig;
  // Set before Create so that no acknowledgement can slip through.
  rig.device.ack_mode = Iap2ScriptedDevice::AckMode::kNever;
  Identifiable(rig.pool, {0x5000}, {});
  ASSERT_EQ(rig.Create(), DAX_OK);
  // The wait runs on its own thread so that the test can abort meanwhile. The future is declared
  // after the rig and, coming from std::async, blocks in its destructor, so the lambda's reference
  // to the rig stays valid.
  auto identification = std::async(std::launch::async, [&] { return rig.engine.WaitIdentification(); });
  rig.device.SendData(1, Iap2ControlMessage(0x1D00));
  // Once the message has reached the device, the engine is waiting for its acknowledgement, which
  // is the state the abort must break.
  ASSERT_TRUE(rig.WaitControl(1));
  // Taken before Abort, so the limit below covers the abort call itself as well as the wake-up.
  auto aborted = std::chrono::steady_clock::now();
  rig.transport.Abort();
  ASSERT_EQ(identification.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_NE(identification.get(), DAX_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, std::chrono::seconds(1));
  rig.engine.Delete();
}

TEST(Iap2IdentificationFlowTest, RejectionsAndSendersRaceAnAbort) {
  // Rejections that repair and retry on the control thread, senders on
  // their own threads, and an abort at varying points: the waits end, every
  // thread returns and Delete joins the link.
  for (int round = 0; round < 6; ++round) {
    Iap2EngineRig rig;
    Identifiable(rig.pool, {0x4158, 0x5000, 0x4C00}, {0x5001});
    ASSERT_EQ(rig.Create(), DAX_OK);
    auto authentication = std::async(std::launch::async, [&] { return rig.engine.WaitAuthentication(); });
    // Stops at the first nonzero result, as sending is expected to start failing once the abort
    // lands. No ASSERT may follow before the join: an early return would destroy a joinable thread
    // and terminate the process.
    std::thread sender([&rig] {
      for (int i = 0; i < 10; ++i)
        if (rig.engine.IdentificationInformationUpdate("Car", nullptr, nullptr, nullptr, nullptr, nullptr, "en"))
          break;
    });
    rig.device.SendData(1, Iap2ControlMessage(0x1D00));
    // All three reject the same id. The first repair removes 0x4158, so the later ones find
    // nothing left to remove and take a different path.
    for (int i = 0; i < 3; ++i) rig.device.SendData(1, Iap2ControlMessage(0x1D03, {{6, IdBytes({0x4158})}}));
    // Rounds wait 0, 2, 4, 6, 8 and 10 ms, moving the abort from the start of the exchange to
    // later points in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
    rig.transport.Abort();
    VelmoraError result = authentication.get();
    // The device never sends 0x1D02, so success is impossible wherever the abort falls; the exact
    // error depends on timing and is left open.
    EXPECT_NE(result, DAX_OK);
    // The sender calls into the engine, so it must be finished before Delete.
    sender.join();
    rig.engine.Delete();
  }
}

}  // namespace
}  // namespace dax_iap_test

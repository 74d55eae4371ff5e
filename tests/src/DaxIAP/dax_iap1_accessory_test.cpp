// The accessory services of the iAP1 engine over a scripted device:
// External Accessory sessions both ways, location requests and NMEA
// sentences, Bluetooth component information and connection status, and
// power; each checked against the packets the device read.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "base/DaxIAPLocationInfo.h"
#include "iap1_command_rig.h"

namespace iap1_accessory_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

/// The engine's owner as the session registry answers it: records every
/// session record (with the data's size) and answers the duplicate check
/// with check_result.
class SessionOwner : public NullIAP1Owner {
 public:
  // A flat copy of the record's fields, so a test can read them after the call has returned.
  struct Seen {
    uint32_t activity;
    uint16_t session;
    uint8_t protocol;
    uint16_t tid;
    int data;  ///< -1 without data
  };
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({r.Activity, r.SessionIdentifier, r.ProtocolIndex, r.TransactionIdentifier, -1});
    // Activity 3 is the duplicate check. Every other activity that arrives without data gets
    // close_result, so set that to an error only when the next such record is the one to be
    // refused.
    return r.Activity == 3 ? check_result : close_result;
  }
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& r, DaxArray<uint8_t>& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps the length and not the bytes. An empty array gives 0, which differs from the -1 of a
    // record that came without an array.
    seen.push_back({r.Activity, r.SessionIdentifier, r.ProtocolIndex, r.TransactionIdentifier,
                    static_cast<int>(data.length())});
    return DAX_OK;
  }
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Seen> out;
    // Swapping leaves the recorder empty, so each check sees just the records that arrived since
    // the previous Take.
    out.swap(seen);
    return out;
  }
  VelmoraError check_result = DAX_OK;
  VelmoraError close_result = DAX_OK;

 private:
  std::mutex mutex;
  std::vector<Seen> seen;
};

// Keeps the activity calls in order as pairs of activity and mask; in these tests 1 is START and 0
// is STOP.
class NotedLocation : public IDaxIAPLocationInfo {
 public:
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t mask) override {
    calls.push_back({activity, mask});
    return result;
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override { return DAX_OK; }
  std::vector<std::pair<int32_t, uint32_t>> calls;
  VelmoraError result = DAX_OK;
};

class NotedBluetooth : public IDaxIAPBluetoothUpdates {
 public:
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& s) override {
    // Copies the record itself, so its fields can be checked whatever later becomes of the
    // reference.
    updates.push_back(*s.get());
    return DAX_OK;
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override {
    ++initial_requests;
    return DAX_OK;
  }
  std::vector<VelmoraIAPBluetoothComponentStatus> updates;
  int initial_requests = 0;
};

class DaxIAP1AccessoryTest : public IAP1CommandRig {
 protected:
  // Start is left to each test, so that params, pool and options can be filled in before the
  // engine runs.
  void SetUp() override {
    IAP1CommandRig::SetUp();
    engine_owner = &sessions;
  }
  // Hands a command straight to the engine on the calling thread and returns the engine's own
  // answer. A tid of -1 delivers a command without a transaction id. The default 7 shows up in an
  // expected log line below, so changing it breaks that check.
  VelmoraError Deliver(uint32_t lingo, uint32_t command, const Bytes& payload, int32_t tid = 7) {
    DaxIAP1Cmd* cmd = new DaxIAP1Cmd();
    // The test holds its own reference across the call and drops just that one afterwards.
    cmd->AddRef();
    EXPECT_EQ(cmd->Create(lingo, command, -1, tid, payload.data(), static_cast<uint32_t>(payload.size())), DAX_OK);
    VelmoraError result = engine->OnDeviceCommand(cmd);
    cmd->Release();
    return result;
  }
  /// Waits for the n-th packet of lingo/command and returns it.
  IAP1Seen Nth(uint32_t lingo, uint32_t command, size_t n) {
    // If the wait runs out, the expectation fails and this default value is returned, so the
    // caller's own checks then fail as well.
    IAP1Seen found;
    EXPECT_TRUE(Eventually([&] {
      // Restarts at 0 on each poll, because Written() is read afresh from its beginning.
      size_t i = 0;
      // The && chain advances i on matching packets alone, so n counts from 0 among packets of
      // this lingo and command. For n = 1 the first match compares 0 with 1 and is passed over,
      // and the second is returned.
      for (const IAP1Seen& s : Written())
        if (s.lingo == lingo && s.command == command && i++ == n) {
          found = s;
          return true;
        }
      return false;
    })) << "packet " << n << " of " << lingo << "/" << command;
    return found;
  }
  SessionOwner sessions;
};

// The acknowledgements are addressed by their running number, 0 to 7, over the whole test. A
// delivery added in the middle shifts every later index.
TEST_F(DaxIAP1AccessoryTest, SessionsOpenAcknowledgeTransferAndClose) {
  ASSERT_EQ(Start(), DAX_OK);
  // The open reaches the registry; only the application's answer is
  // acknowledged, at the front of the queue with the open's id.
  ASSERT_EQ(Deliver(0x00, 0x3F, {0x00, 0x05, 0x01}, 33), DAX_OK);
  // The payload 00 05 01 is session 5, two bytes with the high one first, followed by protocol 1.
  // The id 33 comes from the command and not from the payload.
  std::vector<SessionOwner::Seen> seen = sessions.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].activity, 0u);
  EXPECT_EQ(seen[0].session, 5);
  EXPECT_EQ(seen[0].protocol, 1);
  EXPECT_EQ(seen[0].tid, 33);
  EXPECT_TRUE(PayloadsOf(0x00, 0x41).empty());
  ASSERT_EQ(engine->AckEAPSession(false, 5, 33), DAX_OK);
  IAP1Seen ack = Nth(0x00, 0x41, 0);
  EXPECT_EQ(ack.payload, (Bytes{0x00, 0x3F}));
  EXPECT_EQ(ack.tid, 33);
  // The first argument picks the status: false above gave 0, true gives 4. The second byte names
  // the command being acknowledged, 0x3F in both cases.
  ASSERT_EQ(engine->AckEAPSession(true, 6, 34), DAX_OK);
  EXPECT_EQ(Nth(0x00, 0x41, 1).payload, (Bytes{0x04, 0x3F}));

  // Incoming data: known session, no data at all.
  ASSERT_EQ(Deliver(0x00, 0x43, {0x00, 0x05}, 40), DAX_OK);
  EXPECT_EQ(Nth(0x00, 0x41, 2).payload, (Bytes{0x00, 0x43}));
  seen = sessions.Take();
  // The payload held just the two bytes of the session id, so the data record has length 0. It is
  // still relayed, after the check.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].activity, 3u) << "the duplicate check comes first";
  EXPECT_EQ(seen[1].activity, 1u);
  EXPECT_EQ(seen[1].data, 0);
  EXPECT_EQ(seen[1].tid, 40);
  // Unknown session: refused with 4, handled.
  sessions.check_result = DAXERR_NOT_FOUND;
  EXPECT_EQ(Deliver(0x00, 0x43, {0x00, 0x09, 1, 2}), DAX_OK);
  EXPECT_EQ(Nth(0x00, 0x41, 3).payload, (Bytes{0x04, 0x43}));
  // The one record is the check itself; its refusal ends the handling before the data is passed
  // on.
  EXPECT_EQ(sessions.Take().size(), 1u) << "no data record";
  // A repeated transaction: acknowledged, data dropped, one line.
  sessions.check_result = 40;
  {
    LogCapture log;
    // The check answers 40 here, which the engine takes as a repetition. The id in the expected
    // line is Deliver's default.
    EXPECT_EQ(Deliver(0x00, 0x43, {0x00, 0x05, 1, 2}), DAX_OK);
    EXPECT_EQ(log.Count("duplicate EAP session data received for session id 5 with transaction id 7"), 1u);
  }
  EXPECT_EQ(Nth(0x00, 0x41, 4).payload, (Bytes{0x00, 0x43}));
  EXPECT_EQ(sessions.Take().size(), 1u);
  // Without transaction ids (the registry's record then reads 0xFFFF each
  // time) nothing marks a repetition: the data is kept.
  {
    LogCapture log;
    // check_result is still 40, so it is the missing id that lets this data through and not a
    // different answer from the owner.
    EXPECT_EQ(Deliver(0x00, 0x43, {0x00, 0x05, 3}, -1), DAX_OK);
    EXPECT_EQ(log.Count("duplicate EAP session data"), 0u);
  }
  // Acknowledged without an id as well: the rig reads every packet as if
  // it had one, so the two bytes 00 43 come out as the id.
  IAP1Seen plain = Nth(0x00, 0x41, 5);
  EXPECT_TRUE(plain.payload.empty());
  EXPECT_EQ(plain.tid, 0x0043);
  // Two records again, the check and the data; the single byte 3 gives the length 1.
  seen = sessions.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].activity, 1u);
  EXPECT_EQ(seen[1].data, 1);
  sessions.check_result = DAX_OK;

  // Close: accepted → 0, refused → 4.
  ASSERT_EQ(Deliver(0x00, 0x40, {0x00, 0x05}), DAX_OK);
  EXPECT_EQ(Nth(0x00, 0x41, 6).payload, (Bytes{0x00, 0x40}));
  sessions.close_result = DAXERR_NOT_FOUND;
  ASSERT_EQ(Deliver(0x00, 0x40, {0x00, 0x05}), DAX_OK);
  EXPECT_EQ(Nth(0x00, 0x41, 7).payload, (Bytes{0x04, 0x40}));
  // Throws away the close records, so the final check for emptiness sees just what the short
  // commands leave behind.
  sessions.Take();

  // Short commands: 11, nothing acknowledged, nothing relayed.
  size_t acks = PayloadsOf(0x00, 0x41).size();
  // Each payload is one byte below its minimum: an open needs three bytes, a close two, and data
  // at least the two of the session id.
  EXPECT_EQ(Deliver(0x00, 0x3F, {0x00, 0x05}), 11);
  EXPECT_EQ(Deliver(0x00, 0x40, {0x00}), 11);
  EXPECT_EQ(Deliver(0x00, 0x43, {0x00}), 11);
  EXPECT_EQ(PayloadsOf(0x00, 0x41).size(), acks);
  EXPECT_TRUE(sessions.Take().empty());
}

TEST_F(DaxIAP1AccessoryTest, SendEAPDataChunksAndRefusals) {
  ASSERT_EQ(Start(), DAX_OK);
  Bytes data(1200);
  // The pattern repeats every 256 bytes, which does not divide the chunk size of 500. The chunks
  // therefore begin with 0, 172 and 88, and swapped or repeated ones would not join up to the
  // original.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  SetReply([](const Bytes& packet, int) -> std::vector<Bytes> {
    IAP1Seen seen = IAP1Parse(packet, true);
    // Acknowledges each data packet with status 0 under the packet's own id; other packets get no
    // reply.
    if (seen.lingo == 0x00 && seen.command == 0x42) return {IAP1Packet(0x00, 0x02, seen.tid, {0x00, 0x42})};
    return {};
  });
  {
    LogCapture log;
    // The id 0x0105 has two different bytes, so a wrong byte order would show. The log prints it
    // in decimal as 261.
    ASSERT_EQ(engine->SendEAPData(0x0105, data.data(), data.size()), DAX_OK);
    for (const char* line : {"(sessionId=261, bytes=500): remaining 700 of 1200", "(sessionId=261, bytes=500): remaining 200 of 1200",
                             "(sessionId=261, bytes=200): remaining 0 of 1200"})
      EXPECT_EQ(log.Count(line), 1u) << line;
  }
  std::vector<Bytes> chunks = PayloadsOf(0x00, 0x42);
  ASSERT_EQ(chunks.size(), 3u);
  Bytes joined;
  for (const Bytes& c : chunks) {
    EXPECT_EQ(c[0], 0x01);
    EXPECT_EQ(c[1], 0x05);
    joined.insert(joined.end(), c.begin() + 2, c.end());
  }
  // Each chunk carries the two bytes of the session id before its data: 500 + 2 for a full one and
  // 200 + 2 for the rest of 1200.
  EXPECT_EQ(chunks[0].size(), 502u);
  EXPECT_EQ(chunks[2].size(), 202u);
  EXPECT_EQ(joined, data);

  // Refusals by status; 0x17 is retried with the same id, ten sends in all.
  struct Row {
    uint8_t status;
    VelmoraError result;
    size_t sends;
  } rows[] = {{0x17, 113, 10}, {0x01, 118, 1}, {0x02, 30, 1}, {0x05, 10, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.status));
    // The reply captures this copy by value, so it does not depend on the loop's row when it runs
    // later.
    uint8_t status = row.status;
    SetReply([status](const Bytes& packet, int) -> std::vector<Bytes> {
      IAP1Seen seen = IAP1Parse(packet, true);
      if (seen.lingo == 0x00 && seen.command == 0x42) return {IAP1Packet(0x00, 0x02, seen.tid, {status, 0x42})};
      return {};
    });
    // Marks where this row's packets begin, since Written() still holds those of the earlier rows.
    size_t before = Written().size();
    // Ten bytes fit into one chunk, so the number of 0x42 packets equals the number of attempts.
    EXPECT_EQ(engine->SendEAPData(5, data.data(), 10), row.result);
    std::vector<IAP1Seen> after = Written();
    std::vector<int32_t> ids;
    for (size_t i = before; i < after.size(); ++i)
      if (after[i].command == 0x42) ids.push_back(after[i].tid);
    ASSERT_EQ(ids.size(), row.sends);
    for (int32_t id : ids) EXPECT_EQ(id, ids[0]) << "a resend keeps its transaction id";
  }
  size_t before = Written().size();
  EXPECT_EQ(engine->SendEAPData(5, data.data(), 0), 10) << "nothing to send";
  // The maximum payload leaves no room for data: refused before any send.
  engine->SetMaxOutgoingPayload(6);
  // A limit of 6 leaves nothing for data and 7 leaves one byte, so six bytes of the limit are used
  // up before any data.
  EXPECT_EQ(engine->SendEAPData(5, data.data(), 10), 11);
  engine->SetMaxOutgoingPayload(7);
  // Replaces the reply left by the last row, which would still refuse with 0x05.
  SetReply([](const Bytes& packet, int) -> std::vector<Bytes> {
    IAP1Seen seen = IAP1Parse(packet, true);
    return {IAP1Packet(0x00, 0x02, seen.tid, {0x00, 0x42})};
  });
  EXPECT_EQ(engine->SendEAPData(5, data.data(), 3), DAX_OK);
  // The mark was taken before the two refused calls, so exactly three more packets also proves
  // that neither of them sent anything.
  EXPECT_EQ(Written().size(), before + 3) << "one data byte per chunk";
}

TEST_F(DaxIAP1AccessoryTest, LocationRequestsAndSentences) {
  NotedLocation location;
  params.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&location);
  IDaxOptions* opts = nullptr;
  ASSERT_EQ(DaxCreateOptions(&opts), DAX_OK);
  // The test keeps opts as well, to change an option while the engine is running, and releases it
  // at the end.
  options = opts;
  ASSERT_EQ(Start(), DAX_OK);
  // Builds the nine-byte control: the type, seven zero bytes and the value in the last one.
  // get_control reads the value back from the same place, index 8.
  auto control = [&](uint8_t type, uint8_t value) {
    return Deliver(0x0E, 0x05, {type, 0, 0, 0, 0, 0, 0, 0, value});
  };
  auto get_control = [&](uint8_t type) -> uint8_t {
    // Counted before the request goes in, so that Nth waits for the new answer and does not return
    // an older one.
    size_t n = PayloadsOf(0x0E, 0x04).size();
    EXPECT_EQ(Deliver(0x0E, 0x03, {type}), DAX_OK);
    IAP1Seen answer = Nth(0x0E, 0x04, n);
    EXPECT_EQ(answer.payload.size(), 9u);
    // 0xEE equals none of the values expected below, so an answer of the wrong size cannot pass
    // for a good one.
    return answer.payload.size() == 9 ? answer.payload[8] : 0xEE;
  };
  // Data on without a mask: no START yet.
  ASSERT_EQ(control(0, 0x04), DAX_OK);
  EXPECT_TRUE(location.calls.empty());
  // The request in two sections: the mask only after the last, START then.
  std::string list = "GPGGA,GPRMC";
  // Bytes 2 and 3 hold the current section, 0, and bytes 4 and 5 the last one, 1. Section 0 alone
  // adds four bytes with the length of the whole list, 11 for "GPGGA,GPRMC", not the length of its
  // own part.
  Bytes first = {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, static_cast<uint8_t>(list.size())};
  first.insert(first.end(), list.begin(), list.begin() + 6);
  // Later sections have a six-byte header without the length. The split after the comma gives
  // "GPGGA," and "GPRMC".
  Bytes second = {0x01, 0x00, 0x00, 0x01, 0x00, 0x01};
  second.insert(second.end(), list.begin() + 6, list.end());
  ASSERT_EQ(Deliver(0x0E, 0x08, first), DAX_OK);
  uint32_t mask = 0;
  // The null arguments leave out the parts of the state that are not wanted here.
  engine->LocationState(nullptr, nullptr, &mask);
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(location.calls.empty());
  ASSERT_EQ(Deliver(0x0E, 0x08, second), DAX_OK);
  engine->LocationState(nullptr, nullptr, &mask);
  EXPECT_EQ(mask, 0x03u);
  EXPECT_EQ(location.calls, (std::vector<std::pair<int32_t, uint32_t>>{{1, 0x03}}));
  // The control and both sections acknowledged.
  EXPECT_EQ(Nth(0x0E, 0x00, 0).payload, (Bytes{0x00, 0x05}));
  // Number 0 answers the control and 1 the first section, so 2 belongs to the second section.
  EXPECT_EQ(Nth(0x0E, 0x00, 2).payload, (Bytes{0x00, 0x08}));

  // GetAccessoryControl after 0x07 → 7; after 0x03 then 0x04 → 4.
  ASSERT_EQ(control(0, 0x07), DAX_OK);
  EXPECT_EQ(get_control(0), 0x07);
  EXPECT_EQ(get_control(1), 0x01);
  ASSERT_EQ(control(0, 0x03), DAX_OK);
  // Drops the calls made so far, so that the list below holds just what the change from 0x03 to
  // 0x04 causes.
  location.calls.clear();
  ASSERT_EQ(control(0, 0x04), DAX_OK);
  // Power off: STOP; data on again (0x03 had switched it off): START.
  EXPECT_EQ(location.calls, (std::vector<std::pair<int32_t, uint32_t>>{{0, 0}, {1, 0x03}}));
  EXPECT_EQ(get_control(0), 0x04);

  // Sentences: the device asked for GGA and RMC.
  SetReply([](const Bytes& packet, int) -> std::vector<Bytes> {
    IAP1Seen seen = IAP1Parse(packet, true);
    if (seen.lingo == 0x0E && seen.command == 0x09) return {IAP1Packet(0x0E, 0x80, seen.tid, {0x00, 0x09})};
    return {};
  });
  std::string gga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
  std::string gsv = "$GPGSV,1,1,00*79";
  const uint8_t* one[] = {reinterpret_cast<const uint8_t*>(gga.data())};
  uint32_t one_length[] = {static_cast<uint32_t>(gga.size())};
  ASSERT_EQ(engine->SendLocationInformation(1, one, one_length), DAX_OK);
  Bytes sent = PayloadsOf(0x0E, 0x09).back();
  // The same ten-byte header as a first section, with current and last both 0. The sentence has 65
  // characters and the engine appends CR and LF, so the length byte is 67.
  Bytes expected = {0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(gga.size() + 2)};
  expected.insert(expected.end(), gga.begin(), gga.end());
  expected.push_back(0x0D);
  expected.push_back(0x0A);
  EXPECT_EQ(sent, expected);
  const uint8_t* bad[] = {reinterpret_cast<const uint8_t*>(gsv.data())};
  uint32_t bad_length[] = {static_cast<uint32_t>(gsv.size())};
  EXPECT_EQ(engine->SendLocationInformation(1, bad, bad_length), 11) << "GSV was not asked for";
  // Too long for the maximum payload, compared without wrapping.
  engine->SetMaxOutgoingPayload(12);
  EXPECT_EQ(engine->SendLocationInformation(1, one, one_length), 11);
  // Restored so that the next send fits again; otherwise it would fail for its length, whatever
  // the log option says.
  engine->SetMaxOutgoingPayload(506);
  // With the log restriction the packet log shows the header only.
  opts->SetOption(DAXOPTION_IAP_HIDE_LOCATION_LOG, "1");
  {
    LogCapture log;
    // The option was set after Start, so this also shows that the engine picks up the change while
    // running. The send itself still succeeds.
    ASSERT_EQ(engine->SendLocationInformation(1, one, one_length), DAX_OK);
    EXPECT_EQ(log.Count("4807.038"), 0u) << "no coordinates in the log";
  }
  // Data off: 85.
  ASSERT_EQ(control(0, 0x00), DAX_OK);
  // The same sentence was accepted a moment ago; the control value 0 is all that has changed.
  EXPECT_EQ(engine->SendLocationInformation(1, one, one_length), 85);
  opts->Release();
}

TEST_F(DaxIAP1AccessoryTest, MalformedLocationCommandsAreRefusedWithoutAcknowledgement) {
  ASSERT_EQ(Start(), DAX_OK);
  // Each row breaks one rule of the valid forms used above: nine bytes for a control, one byte for
  // a get, six header bytes for a section and ten for section 0. In the last row the current
  // section is 2 while the last is 1.
  struct Row {
    const char* name;
    uint32_t command;
    Bytes payload;
  } rows[] = {
      {"control of 8 bytes", 0x05, Bytes(8, 0)},
      {"control of a reserved type", 0x05, {2, 0, 0, 0, 0, 0, 0, 0, 4}},
      {"get control of 2 bytes", 0x03, {0, 0}},
      {"get control of type 2", 0x03, {2}},
      {"empty data", 0x08, {}},
      {"section header short", 0x08, {1, 0, 0, 0, 0}},
      {"section 0 without its length", 0x08, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"last below current", 0x08, {1, 0, 0, 2, 0, 1, 'x'}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Deliver(0x0E, row.command, row.payload), 11);
  }
  // Checked once after all the rows, so a reply to any one of them would fail here.
  EXPECT_TRUE(PayloadsOf(0x0E, 0x00).empty());
  EXPECT_TRUE(PayloadsOf(0x0E, 0x04).empty());
}

TEST_F(DaxIAP1AccessoryTest, BluetoothComponentsAndStatus) {
  NotedBluetooth bluetooth;
  params.bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>::Plain(&bluetooth);
  // Component 1 USB, 2 Bluetooth with an address, 3 Bluetooth without one.
  pool->AddUint32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 1);
  pool->AddUint32(DAXMETANAME_IAP_TRANSPORT_TYPE, 2, 2);
  pool->AddUint32(DAXMETANAME_IAP_TRANSPORT_TYPE, 3, 2);
  // The address is stored as a number whose highest used byte is 0x0A, the byte that comes first
  // in the packets below.
  pool->AddUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, 2, 0x0A0B0C0D0E0Full);
  ASSERT_EQ(Start(), DAX_OK);

  // Captures until the end of the test, so each count below covers everything logged since this
  // point.
  LogCapture log;
  ASSERT_EQ(Deliver(0x00, 0x46, {0, 0, 0, 3}), DAX_OK);
  EXPECT_EQ(Nth(0x00, 0x47, 0).payload, (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(bluetooth.initial_requests, 1);
  // Component 3 has the Bluetooth type but no address in the pool, which is what the line reports.
  EXPECT_EQ(log.Count("no mac in bt component information with id: 3"), 1u);
  ASSERT_EQ(Deliver(0x00, 0x46, {0, 0, 0, 1}), DAX_OK);
  EXPECT_EQ(Nth(0x00, 0x47, 1).payload, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Deliver(0x00, 0x46, {0, 0, 3}), 11);

  // Connection status through the iPod notification.
  Bytes status = {0x11, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0x26};
  ASSERT_EQ(Deliver(0x00, 0x4A, status), DAX_OK);
  ASSERT_EQ(bluetooth.updates.size(), 1u);
  // The six address bytes after 0x11 match the pool entry of component 2, which is how the update
  // gets its identifier. The last payload byte, 0x26, arrives as the profile mask.
  EXPECT_EQ(bluetooth.updates[0].ComponentIdentifier, 2);
  EXPECT_EQ(bluetooth.updates[0].ProfilesPresent, 1);
  EXPECT_EQ(bluetooth.updates[0].ProfileMask, 0x26u);
  Bytes unknown = status;
  // Changing the first address byte is enough to match no component: the command still returns
  // DAX_OK, but no second update follows.
  unknown[1] = 0x99;
  ASSERT_EQ(Deliver(0x00, 0x4A, unknown), DAX_OK);
  EXPECT_EQ(bluetooth.updates.size(), 1u);
  EXPECT_EQ(log.Count("unknown bluetooth component with mac-addr 99:0b:0c:0d:0e:0f"), 1u);
  Bytes short_status(status.begin(), status.end() - 1);
  // One byte short is logged and still returns DAX_OK, unlike the short 0x46 above, which returns
  // 11.
  ASSERT_EQ(Deliver(0x00, 0x4A, short_status), DAX_OK);
  EXPECT_EQ(log.Count("OnBluetoothConnectionStatus: Invalid payload size"), 1u);

  // Component information: 36 bytes per entry.
  VelmoraIAPBluetoothComponentStatus entry{};
  entry.ComponentIdentifier = 2;
  // A cleared Byte2Present makes the call fail further down, so the complete entry sets all five
  // flags.
  entry.Byte1Present = entry.Byte2Present = entry.Value32Present = entry.Byte3Present = entry.TextPresent = 1;
  entry.Byte1 = 3;
  entry.Byte2 = 1;
  entry.Value32 = 0x01020304;
  entry.Byte3 = 0x0F;
  entry.Text = "Car Phone Component";  // longer than 16: cut
  ASSERT_EQ(engine->BluetoothComponentInformation(1, &entry), DAX_OK);
  Bytes info = Nth(0x00, 0x48, 0).payload;
  Bytes want = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4, 7, 0};
  // The first 16 characters of the text, which fill the field with no room for a terminator. With
  // the 15 bytes before and the 6 of the address this makes 37: one leading byte and one entry of
  // 36.
  std::string name = "Car Phone Compon";
  want.insert(want.end(), name.begin(), name.end());
  Bytes mac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  want.insert(want.end(), mac.begin(), mac.end());
  EXPECT_EQ(info, want);
  ASSERT_EQ(engine->BluetoothComponentInformation(0, nullptr), DAX_OK);
  // With no entries the packet is still the single byte 1, so the leading byte is not a count of
  // entries.
  EXPECT_EQ(Nth(0x00, 0x48, 1).payload, (Bytes{1}));
  VelmoraIAPBluetoothComponentStatus missing = entry;
  missing.Byte2Present = 0;
  EXPECT_EQ(engine->BluetoothComponentInformation(1, &missing), 11);
  VelmoraIAPBluetoothComponentStatus usb = entry;
  // Component 1 was given the USB type, so the entry is refused although all its fields are
  // present.
  usb.ComponentIdentifier = 1;
  EXPECT_EQ(engine->BluetoothComponentInformation(1, &usb), 11);
  VelmoraIAPBluetoothComponentStatus no_mac = entry;
  no_mac.ComponentIdentifier = 3;
  EXPECT_EQ(engine->BluetoothComponentInformation(1, &no_mac), 11);
  EXPECT_EQ(PayloadsOf(0x00, 0x48).size(), 2u) << "nothing sent for a bad entry";

  // Connection updates need bit 17 of the supported notifications.
  EXPECT_EQ(engine->StartBluetoothConnectionUpdates(), 162);
  EXPECT_EQ(engine->StopBluetoothConnectionUpdates(), 162);
  // The eight bytes form one number with the high byte first: 0x02 in the sixth byte is 0x20000,
  // which is bit 17. The engine keeps this answer, and that is why the same start call succeeds
  // afterwards.
  Script(0x00, 0x4F, {IAP1Answer{0x00, 0x51, {0, 0, 0, 0, 0, 0x02, 0, 0}}});
  uint64_t supported = 0;
  ASSERT_EQ(engine->GetSupportedEventNotification(&supported), DAX_OK);
  EXPECT_EQ(engine->StartBluetoothConnectionUpdates(), DAX_OK);
}

TEST_F(DaxIAP1AccessoryTest, PowerUpdates) {
  ASSERT_EQ(Start(), DAX_OK);
  // Where ack is false, the script answers with an acknowledgement that names command 0x09 instead
  // of the one sent, and the call gives 10.
  struct Row {
    const char* name;
    uint32_t command;
    uint8_t status;
    bool ack;
    VelmoraError result;
  } rows[] = {
      {"current accepted", 0x54, 0, true, DAX_OK},
      {"current not honoured", 0x54, 4, true, 163},
      {"current refused", 0x54, 2, true, 17},
      {"current answered otherwise", 0x54, 0, false, 10},
      {"charging accepted", 0x56, 0, true, DAX_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script(0x00, row.command,
           {row.ack ? IAP1Ack(0x00, row.command, row.status) : IAP1Answer{0x00, 0x02, {0x00, 0x09}}});
    // The row's command selects the method under test: 0x54 sets the current, 0x56 the charging
    // state.
    VelmoraError result = row.command == 0x54 ? engine->SetAvailableCurrent(2100)
                                              : engine->SetInternalBatteryChargingState(1);
    EXPECT_EQ(result, row.result);
  }
  // 2100 is 0x0834, sent with the high byte first.
  EXPECT_EQ(PayloadsOf(0x00, 0x54).front(), (Bytes{0x08, 0x34}));
  EXPECT_EQ(PayloadsOf(0x00, 0x56).front(), (Bytes{0x01}));
  // The record: current first, stopping at its error.
  VelmoraIAPPowerSourceUpdate update{1, 500, 1, 0};
  Script(0x00, 0x54, {IAP1Ack(0x00, 0x54, 4)});
  EXPECT_EQ(engine->PowerSourceUpdate(update), 163);
  // The one 0x56 packet comes from the table above; the refused current kept the record's charging
  // state from being sent.
  EXPECT_EQ(PayloadsOf(0x00, 0x56).size(), 1u);
}

}  // namespace iap1_accessory_test_local

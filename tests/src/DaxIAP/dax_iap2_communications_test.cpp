// The engine's telephony messages against a scripted Apple device: the
// subscriptions, the call-state and communications updates as the client
// keeps them, and the call actions identification declared.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DaxMetaNames.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Feeds hand-built control messages into the engine's OnPacket and checks the records its client
// receives, then calls the engine's subscription, list and call methods and compares the messages
// that come out. Incoming messages go through CommsTestDeliver, and the tests look at the client's
// records as soon as it returns. Call states and recents are flattened to strings and outgoing
// messages compared as whole byte vectors, so a stray field fails as surely as a missing one.
// Order matters: the client is put into rig.open before Create, and the declared message ids go
// into the pool before the acceptance that CommsTestAccept delivers.
VelmoraError CommsTestDeliver(Iap2EngineRig& rig, const Bytes& message) {
  DaxIAP2Packet* p = new DaxIAP2Packet();
  p->Create(0x40, 1, DaxWeakRef<DaxIAPResponse>(), message.data(), static_cast<uint32_t>(message.size()));
  VelmoraError result = rig.engine.OnPacket(p);
  // Gives up the reference taken with new above. The result is saved first, and whatever a test
  // inspects later has to live without this packet.
  p->Release();
  return result;
}

// Texts travel with a closing zero, so "123" becomes four bytes. An empty string still yields one
// zero byte, which differs from the zero-length parameter written as {} in the tables.
Bytes CommsTestText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

/// Keeps every record it is handed (the references outlive the messages).
class RecordingCommsClient : public IDaxIAPCommunications {
 public:
  // Records the update first and then returns the scripted answer, so an update the client rejects
  // is still in the vector.
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    calls.push_back(update);
    return answer;
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    comms.push_back(update);
    return answer;
  }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    lists.push_back(update);
    return answer;
  }
  // The vectors fill in order of arrival, which lets a test match calls[i] with the i-th message
  // it delivered. Holding the shared references keeps the records alive for checks made later.
  std::vector<DaxSharedRef<VelmoraIAPListUpdate>> lists;
  std::vector<DaxSharedRef<VelmoraIAPCallStateUpdate>> calls;
  std::vector<DaxSharedRef<VelmoraIAPCommunicationsUpdate>> comms;
  // Returned by the three callbacks alike. A test changes it between deliveries to see what the
  // engine does with a client's error.
  VelmoraError answer = DAX_OK;

 private:
  // Guards the vectors inside the callbacks. The tests read them without the lock, after the
  // delivery that fills them has returned.
  std::mutex m_mutex;
};

/// Every present field of a call state, in record order.
std::string CommsTestDescribe(const VelmoraIAPCallStateUpdateView& u) {
  std::string out;
  // The separator is added once something has been written, so the result has no leading blank and
  // can be compared as a whole. The value is appended unchecked: a set present flag must come with
  // a non-null text.
  auto text = [&out](const char* name, uint8_t present, const char* value) {
    if (present) out += std::string(out.empty() ? "" : " ") + name + "='" + value + "'";
  };
  auto number = [&out](const char* name, uint8_t present, unsigned long long value) {
    if (present) out += std::string(out.empty() ? "" : " ") + name + "=" + std::to_string(value);
  };
  text("remote", u.Parameter0Present, u.Parameter0);
  text("name", u.Parameter1Present, u.Parameter1);
  // Parameters 2 and 3 each have a default and a legacy field with separate present flags.
  // Printing them under different names shows which layout the engine filled, and would show both
  // if it filled both.
  number("status", u.Parameter2DefaultPresent, u.Parameter2Default);
  number("legacy_status", u.Parameter2LegacyPresent, u.Parameter2Legacy);
  number("direction", u.Parameter3DefaultPresent, u.Parameter3Default);
  number("legacy_direction", u.Parameter3LegacyPresent, u.Parameter3Legacy);
  text("uuid", u.Parameter4Present, u.Parameter4);
  text("book", u.Parameter6Present, u.Parameter6);
  text("label", u.Parameter7Present, u.Parameter7);
  number("service", u.Parameter8Present, u.Parameter8);
  number("conferenced", u.Parameter9Present, u.Parameter9);
  number("group", u.Parameter10Present, u.Parameter10);
  number("reason", u.Parameter11Present, u.Parameter11);
  number("start", u.Parameter12Present, u.Parameter12);
  return out;
}

/// Accepts the identification with the given call actions declared.
void CommsTestAccept(Iap2EngineRig& rig, std::initializer_list<uint32_t> sent) {
  // Positions count from 1; the legacy layout test puts its own entry at 0 before creation. The
  // entries have to be in the pool before the message below is delivered, because acceptance is
  // the point from which the declared actions are honoured. An empty list still accepts, but
  // declares nothing.
  uint32_t index = 1;
  for (uint32_t id : sent) rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, index++, id);
  EXPECT_EQ(CommsTestDeliver(rig, Iap2ControlMessage(0x1D02)), DAX_OK);
}

// Runs the same message through two engines that differ only in what was declared and when. The
// bytes are identical in both runs, so any difference in the record comes from the layout the
// engine chose.
TEST(Iap2CommunicationsTest, CallStateUpdatesInEitherLayout) {
  const Bytes kStatusAndDirection = Iap2ControlMessage(0x4155, {{2, {4}}, {3, {1}}});
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "default");
    RecordingCommsClient client;
    Iap2EngineRig rig;
    // The client is a local declared ahead of the rig, so it is destroyed after the rig and the
    // engine's reference to it stays valid for the rig's whole life. The reference has to be set
    // before Create.
    rig.open.communications = DaxSharedRef<IDaxIAPCommunications>::Plain(&client);
    // SendDTMF declared at creation and gone from the accepted list keeps the legacy layout.
    if (legacy) rig.pool.U32(DAXMETANAME_IAP_SEND_MSGS, 0, 0x4161);
    ASSERT_EQ(rig.Create(), DAX_OK);
    if (legacy) {
      // Takes back the entry made before creation, so that the acceptance that follows finds no
      // declared action at all.
      rig.pool.pool->RemoveKey(DAXMETANAME_IAP_SEND_MSGS);
      CommsTestAccept(rig, {});
    } else {
      CommsTestAccept(rig, {0x4161});
    }
    ASSERT_EQ(CommsTestDeliver(rig, kStatusAndDirection), DAX_OK);
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(CommsTestDescribe(*client.calls[0].get()),
              legacy ? "legacy_status=4 legacy_direction=1" : "status=4 direction=1");
    // Confirms the setup from the other side: with 0x4161 missing from the accepted list the tones
    // are refused, with it present they go out.
    EXPECT_EQ(rig.engine.SendDTMF(3, nullptr), legacy ? DAXERR_NOT_HONOURED : DAX_OK);
  }
}

TEST(Iap2CommunicationsTest, CallStateFieldsAndTheirLengths) {
  LogCapture log;
  RecordingCommsClient client;
  Iap2EngineRig rig;
  rig.open.communications = DaxSharedRef<IDaxIAPCommunications>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);
  // Wrongly sized parameters are left out of the record without failing the message. In the first
  // case the byte 0x05 reads as 1 in parameter 9, a boolean, but as 5 in parameter 10, and the
  // eight start bytes are big-endian: 0x5F5E1000 is 1600000000. A start of four bytes is skipped,
  // and so is a zero-length remote id, which leaves no remote='' behind.
  const struct {
    const char* name;
    std::vector<Iap2Param> params;
    const char* record;
  } kCases[] = {
      {"every field",
       {{0, CommsTestText("+4930123")},
        {1, CommsTestText("Anna")},
        {4, CommsTestText("uuid-1")},
        {6, CommsTestText("book-7")},
        {7, CommsTestText("mobile")},
        {8, {2}},
        {9, {0x05}},
        {10, {0x05}},
        {11, {1}},
        {12, {0, 0, 0, 0, 0x5F, 0x5E, 0x10, 0x00}}},
       "remote='+4930123' name='Anna' uuid='uuid-1' book='book-7' label='mobile' service=2 conferenced=1 group=5 "
       "reason=1 start=1600000000"},
      {"an empty remote id and a 4-byte start", {{0, {}}, {12, {0, 0, 0, 1}}, {1, CommsTestText("B")}}, "name='B'"},
      {"wrong lengths and parameter 5 are skipped", {{8, {1, 2}}, {2, {}}, {5, {1}}, {9, {1}}}, "conferenced=1"},
      {"a later parameter wins", {{4, CommsTestText("first")}, {4, CommsTestText("second")}}, "uuid='second'"},
  };
  // All messages are delivered before any record is examined, so a record that pointed into its
  // packet would be caught by the comparison below.
  for (const auto& c : kCases) ASSERT_EQ(CommsTestDeliver(rig, Iap2ControlMessage(0x4155, c.params)), DAX_OK) << c.name;
  // Exactly one record per case is what makes the shared index i valid in the loop that follows.
  ASSERT_EQ(client.calls.size(), sizeof kCases / sizeof kCases[0]);
  // The messages are gone: the records hold their own texts.
  for (size_t i = 0; i < client.calls.size(); ++i)
    EXPECT_EQ(CommsTestDescribe(*client.calls[i].get()), kCases[i].record) << kCases[i].name;
  // Only the third case carries parameter 5, hence one line in the log. The wrong lengths beside
  // it do not add to this count.
  EXPECT_EQ(log.Count("->OnCallStateUpdate: Unknown parameter 5 received"), 1u);

  // The number is arbitrary. It has to come back from OnPacket unchanged, which shows that the
  // engine passes on the client's error as well as logging it.
  client.answer = 13;
  EXPECT_EQ(CommsTestDeliver(rig, Iap2ControlMessage(0x4155, {{8, {1}}})), 13);
  EXPECT_EQ(log.Count("->OnCallStateUpdate: callback returned"), 1u);

  // Without a client the update is dropped.
  Iap2EngineRig bare;
  // This rig leaves open.communications unset. Dropping an update for lack of a client counts as
  // success, so both deliveries return DAX_OK, and the log count of 2 stands for one line from
  // each.
  ASSERT_EQ(bare.Create(), DAX_OK);
  EXPECT_EQ(CommsTestDeliver(bare, Iap2ControlMessage(0x4155, {{8, {1}}})), DAX_OK);
  EXPECT_EQ(CommsTestDeliver(bare, Iap2ControlMessage(0x4158, {{0, {1}}})), DAX_OK);
  EXPECT_EQ(log.Count("no interface attached, discarding message"), 2u);
}

// One message mixes readable, wrongly sized and unknown parameters. The bad ones must cost only
// themselves: the message succeeds and the rest arrives.
TEST(Iap2CommunicationsTest, CommunicationsUpdatesKeepWhatTheyCanRead) {
  LogCapture log;
  RecordingCommsClient client;
  Iap2EngineRig rig;
  rig.open.communications = DaxSharedRef<IDaxIAPCommunications>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);
  ASSERT_EQ(CommsTestDeliver(rig, Iap2ControlMessage(0x4158, {{0, {3}},
                                                              {1, {2}},
                                                              {2, {7}},
                                                              {3, {1}},
                                                              {4, CommsTestText("Carrier")},
                                                              {10, {2}},
                                                              {11, {1, 1}},
                                                              {15, {9}},
                                                              {17, {0}},
                                                              {18, {1}}})),
            DAX_OK);
  ASSERT_EQ(client.comms.size(), 1u);
  // Borrows from the record that client.comms keeps alive, so the vector must not change while u
  // is in use.
  const VelmoraIAPCommunicationsUpdate& u = *client.comms[0].get();
  EXPECT_EQ(u.Parameter0Present, 1);
  EXPECT_EQ(u.Parameter0, 3);
  EXPECT_EQ(u.Parameter1, 2);
  EXPECT_EQ(u.Parameter2Present, 1);
  // Parameter 2 was sent as 7 and parameter 15 as 9, and both read as 1. Parameters 0, 1 and 10
  // keep their numbers: 3, 2 and 2.
  EXPECT_EQ(u.Parameter2, 1) << "a boolean";
  EXPECT_STREQ(u.Parameter4, "Carrier");
  EXPECT_EQ(u.Parameter10, 2);
  EXPECT_EQ(u.Parameter11Present, 0) << "two bytes";
  EXPECT_EQ(u.Parameter15, 1);
  // Parameter 17 was sent with the value 0. The present flag is what tells this apart from
  // parameter 5, which was not sent.
  EXPECT_EQ(u.Parameter17Present, 1);
  EXPECT_EQ(u.Parameter17, 0);
  EXPECT_EQ(u.Parameter5Present, 0);
  EXPECT_EQ(log.Count("->OnCommunicationsUpdate: Unknown parameter 3 received"), 1u);
  EXPECT_EQ(log.Count("->OnCommunicationsUpdate: Unknown parameter 18 received"), 1u);
}

// Acceptance is not needed here: the subscriptions go out on an engine that has merely been
// created, whereas call actions and list subscriptions are refused at that stage.
TEST(Iap2CommunicationsTest, SubscriptionsAskForTheirAttributes) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  // Mask 0 already asks for 0 to 4 and 8 to 10. The mask 0x0F adds 6, 7, 11 and 12, while 0x06,
  // with bits 1 and 2, adds just 7 and 11, so 6 and 12 depend on bits 0 and 3.
  EXPECT_EQ(rig.engine.StartCallStateUpdates(0), DAX_OK);
  EXPECT_EQ(rig.engine.StartCallStateUpdates(0x0F), DAX_OK);
  EXPECT_EQ(rig.engine.StartCallStateUpdates(0x06), DAX_OK);
  EXPECT_EQ(rig.engine.StartCommunicationsUpdates(VelmoraIAPCommunicationsUpdateView{}), DAX_OK);
  // Only the present flags are set; the values stay zero and do not appear in the request. The
  // flags are set out of order on purpose of the check: the ids must still go out ascending, as 0,
  // 4, 5, 17.
  VelmoraIAPCommunicationsUpdateView request = {};
  request.Parameter17Present = 1;
  request.Parameter4Present = 1;
  request.Parameter0Present = 1;
  request.Parameter5Present = 1;
  EXPECT_EQ(rig.engine.StartCommunicationsUpdates(request), DAX_OK);
  EXPECT_EQ(rig.engine.StopCallStateUpdates(true), DAX_OK);
  EXPECT_EQ(rig.engine.StopCommunicationsUpdates(false), DAX_OK);
  // Three call-state starts, two communications starts and two stops make seven messages. The wait
  // comes before the comparison so that it sees all of them.
  ASSERT_TRUE(rig.WaitControl(7));
  // An attribute is requested by naming its id with a zero-length value.
  auto empties = [](std::initializer_list<uint16_t> ids) {
    std::vector<Iap2Param> out;
    for (uint16_t id : ids) out.push_back({id, {}});
    return out;
  };
  EXPECT_EQ(rig.Control(),
            (std::vector<Bytes>{Iap2ControlMessage(0x4154, empties({0, 1, 2, 3, 4, 8, 9, 10})),
                                Iap2ControlMessage(0x4154, empties({0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12})),
                                Iap2ControlMessage(0x4154, empties({0, 1, 2, 3, 4, 7, 8, 9, 10, 11})),
                                Iap2ControlMessage(0x4157), Iap2ControlMessage(0x4157, empties({0, 4, 5, 17})),
                                Iap2ControlMessage(0x4156), Iap2ControlMessage(0x4159)}));
}

TEST(Iap2CallControlTest, ActionsGoOutOnlyWhenDeclared) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  // Before acceptance nothing is declared.
  EXPECT_EQ(rig.engine.InitiateCall(1, nullptr, 5, nullptr), DAXERR_NOT_HONOURED);
  EXPECT_EQ(rig.engine.SwapCalls(), DAXERR_NOT_HONOURED);
  EXPECT_EQ(rig.engine.SendDTMF(1, nullptr), DAXERR_NOT_HONOURED);
  // Leaves out 0x415D and 0x4161, so swapping and tones stay refused after acceptance while the
  // other actions go through.
  CommsTestAccept(rig, {0x415A, 0x415B, 0x415C, 0x415E, 0x415F, 0x4160});

  // Optional parameters are omitted when their text is null, and numbers shrink to one byte:
  // service 0x102 goes out as 2 and accept mode 0x105 as 5. Initiating by type 1 sends the type
  // alone, although a service of 5 is passed along.
  const struct {
    const char* name;
    // The lambdas hold the rig by reference and run in the loop below, not while the table is
    // built, so the messages leave in table order.
    std::function<VelmoraError()> call;
    VelmoraError result;
    Bytes sent;  // empty: nothing
  } kCases[] = {
      {"initiate by type 1", [&] { return rig.engine.InitiateCall(1, nullptr, 5, nullptr); }, DAX_OK,
       Iap2ControlMessage(0x415A, {{0, {1}}})},
      {"initiate a number", [&] { return rig.engine.InitiateCall(0, "123", 1, nullptr); }, DAX_OK,
       Iap2ControlMessage(0x415A, {{0, {0}}, {1, CommsTestText("123")}, {2, {1}}})},
      {"initiate from the address book", [&] { return rig.engine.InitiateCall(0, nullptr, 0x102, "book-9"); }, DAX_OK,
       Iap2ControlMessage(0x415A, {{0, {0}}, {2, {2}}, {3, CommsTestText("book-9")}})},
      {"accept without call", [&] { return rig.engine.AcceptCall(0, nullptr); }, DAX_OK,
       Iap2ControlMessage(0x415B, {{0, {0}}})},
      {"accept, low byte", [&] { return rig.engine.AcceptCall(0x105, "u-1"); }, DAX_OK,
       Iap2ControlMessage(0x415B, {{0, {5}}, {1, CommsTestText("u-1")}})},
      {"end", [&] { return rig.engine.EndCall(0, "u-2"); }, DAX_OK,
       Iap2ControlMessage(0x415C, {{0, {0}}, {1, CommsTestText("u-2")}})},
      {"swap not declared", [&] { return rig.engine.SwapCalls(); }, DAXERR_NOT_HONOURED, {}},
      {"merge", [&] { return rig.engine.MergeCalls(); }, DAX_OK, Iap2ControlMessage(0x415E)},
      {"hold", [&] { return rig.engine.HoldStatusUpdate(1, "u-3"); }, DAX_OK,
       Iap2ControlMessage(0x415F, {{0, {1}}, {1, CommsTestText("u-3")}})},
      {"mute", [&] { return rig.engine.MuteStatusUpdate(0x201); }, DAX_OK, Iap2ControlMessage(0x4160, {{0, {1}}})},
      {"tones not declared", [&] { return rig.engine.SendDTMF(4, "u-4"); }, DAXERR_NOT_HONOURED, {}},
  };
  std::vector<Bytes> expected;
  // A refused call adds nothing to the expected list. If the engine sent something in spite of its
  // error code, the comparison after the loop would fail.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.call(), c.result) << c.name;
    if (!c.sent.empty()) expected.push_back(c.sent);
  }
  EXPECT_EQ(rig.Control(), expected);

  // Swap once declared: a message without parameters.
  Iap2EngineRig swap;
  ASSERT_EQ(swap.Create(), DAX_OK);
  // Here only the swap is declared, so merging, which worked on the other rig, is refused.
  // Permission is decided message by message.
  CommsTestAccept(swap, {0x415D});
  EXPECT_EQ(swap.engine.SwapCalls(), DAX_OK);
  EXPECT_EQ(swap.engine.MergeCalls(), DAXERR_NOT_HONOURED);
  EXPECT_EQ(swap.Control(), std::vector<Bytes>{Iap2ControlMessage(0x415D)});
}


/// A list item group as the device writes it.
Bytes CommsTestItem(const std::vector<Iap2Param>& params) {
  // Builds a whole message and cuts off its first six bytes, the message header. What remains is
  // the run of encoded parameters that a group holds as its value.
  Bytes message = Iap2ControlMessage(0, params);
  return Bytes(message.begin() + 6, message.end());
}

// Numbers 0, 5, 6 and 9 and the texts 1 and 2 are printed whether or not they were sent, so a
// missing one shows as 0 or ''. Parameters 3, 4, 7 and 8 appear only when their flag is set. An
// entry with just an id of 2, the name Ben and service 3 gives "2 '' 'Ben' service=3 type=0
// count=0".
std::string CommsTestRecent(const VelmoraIAPRecentsListItemView& e) {
  std::string out = std::to_string(e.SubParameter0) + " '" + (e.SubParameter1 ? e.SubParameter1 : "") + "' '" +
                    (e.SubParameter2 ? e.SubParameter2 : "") + "'";
  if (e.SubParameter3Present) out += std::string(" label='") + e.SubParameter3 + "'";
  if (e.SubParameter4Present) out += std::string(" book='") + e.SubParameter4 + "'";
  out += " service=" + std::to_string(e.SubParameter5) + " type=" + std::to_string(e.SubParameter6);
  if (e.SubParameter7Present) out += " time=" + std::to_string(e.SubParameter7);
  if (e.SubParameter8Present) out += " duration=" + std::to_string(e.SubParameter8);
  return out + " count=" + std::to_string(e.SubParameter9);
}

TEST(Iap2ListsTest, ListUpdatesEntryByEntry) {
  LogCapture log;
  RecordingCommsClient client;
  Iap2EngineRig rig;
  rig.open.communications = DaxSharedRef<IDaxIAPCommunications>::Plain(&client);
  ASSERT_EQ(rig.Create(), DAX_OK);
  const Bytes kItemA = CommsTestItem({{0, {0, 1}},
                                      {1, CommsTestText("+4930")},
                                      {2, CommsTestText("Anna")},
                                      {3, CommsTestText("home")},
                                      {5, {3}},
                                      {6, {2}},
                                      {7, {0, 0, 0, 0, 0, 0, 1, 0}},
                                      {8, {0, 0, 0, 61}},
                                      {9, {2}},
                                      {12, {1}}});
  // The duration has two bytes where item A has four, so it is skipped and the entry prints none.
  // Texts and numbers left out fall back to '' and 0.
  const Bytes kItemB = CommsTestItem({{0, {0, 2}}, {2, CommsTestText("Ben")}, {8, {0, 61}}, {5, {3}}});
  // Each parameter 1 is one entry, and the entries keep their order in the message. The two bytes
  // of parameter 2 are big-endian and read as 2.
  ASSERT_EQ(CommsTestDeliver(rig, Iap2ControlMessage(0x4171, {{0, {1}}, {1, kItemA}, {1, kItemB}, {2, {0, 2}}})),
            DAX_OK);
  ASSERT_EQ(client.lists.size(), 1u);
  {
    const VelmoraIAPListUpdate& u = *client.lists[0].get();
    EXPECT_EQ(u.Parameter0Present, 1);
    EXPECT_EQ(u.Parameter0, 1);
    EXPECT_EQ(u.Parameter2, 2);
    ASSERT_EQ(u.RecentsCount, 2u);
    EXPECT_EQ(CommsTestRecent(u.Recents[0]), "1 '+4930' 'Anna' label='home' service=3 type=2 time=256 duration=61 count=2");
    EXPECT_EQ(CommsTestRecent(u.Recents[1]), "2 '' 'Ben' service=3 type=0 count=0");
    EXPECT_EQ(u.FavoritesCount, 0u);
    EXPECT_EQ(u.Favorites, nullptr);
  }
  // Counted before item A is delivered again below, since its parameter 12 could then be logged a
  // second time.
  EXPECT_EQ(log.Count("->OnRecentsListItem: Unknown parameter 12 received"), 1u);

  // A second item of 3 bytes spoils the whole message.
  const Bytes kShort = {0, 5, 0};
  // The sound item ahead of the short one does not save the message: the client hears nothing, and
  // its list count stays at 1.
  EXPECT_EQ(CommsTestDeliver(rig, Iap2ControlMessage(0x4171, {{1, kItemA}, {1, kShort}})), DAXERR_CORRUPT);
  EXPECT_EQ(CommsTestDeliver(rig, Iap2ControlMessage(0x4171, {{6, kShort}})), DAXERR_CORRUPT);
  EXPECT_EQ(client.lists.size(), 1u);

  // Favorites, with empty groups and unknown ids skipped.
  ASSERT_EQ(CommsTestDeliver(rig, Iap2ControlMessage(0x4171, {{5, {0}},
                                                              {6, {}},
                                                              {6, CommsTestItem({{0, {0, 7}}, {2, CommsTestText("Cleo")}})},
                                                              {7, {0, 9}},
                                                              {3, {1}}})),
            DAX_OK);
  ASSERT_EQ(client.lists.size(), 2u);
  const VelmoraIAPListUpdate& f = *client.lists[1].get();
  EXPECT_EQ(f.Parameter5Present, 1);
  EXPECT_EQ(f.Parameter5, 0);
  EXPECT_EQ(f.Parameter7, 9);
  EXPECT_EQ(f.RecentsCount, 0u);
  // Two parameters 6 were sent, but the empty one makes no entry.
  ASSERT_EQ(f.FavoritesCount, 1u);
  EXPECT_EQ(f.Favorites[0].SubParameter0, 7);
  // The item has no parameter 1. The stored entry reads as an empty text here, not as null.
  EXPECT_STREQ(f.Favorites[0].SubParameter1, "");
  EXPECT_STREQ(f.Favorites[0].SubParameter2, "Cleo");
  EXPECT_EQ(log.Count("->OnListUpdate: Unknown parameter 3 received"), 1u);
}

TEST(Iap2ListsTest, SubscriptionsNeedTheDeclaredMessages) {
  Iap2EngineRig rig;
  ASSERT_EQ(rig.Create(), DAX_OK);
  VelmoraIAPListUpdateRequest request = {};
  request.wantRecents = 1;
  request.recentsMax = 50;
  request.combineRecents = 1;
  request.recentsTemplate.SubParameter7Present = 1;
  // Refused because no identification has been accepted yet. The same request succeeds after the
  // acceptance below.
  EXPECT_EQ(rig.engine.StartListUpdates(request), DAXERR_NOT_HONOURED);
  EXPECT_EQ(rig.engine.StopListUpdates(true), DAXERR_NOT_HONOURED);
  CommsTestAccept(rig, {0x4170, 0x4172});
  EXPECT_EQ(rig.engine.StartListUpdates(request), DAX_OK);
  VelmoraIAPListUpdateRequest both = {};
  both.wantRecents = 1;
  // Chosen so that its two bytes differ: the limit must go out as 01 02, high byte first. The
  // earlier limit of 50 goes out as 00 32.
  both.recentsMax = 0x0102;
  both.recentsTemplate.SubParameter3Present = 1;
  both.recentsTemplate.SubParameter4Present = 1;
  both.recentsTemplate.SubParameter8Present = 1;
  both.wantFavorites = 1;
  both.favoritesMax = 10;
  both.favoritesTemplate.SubParameter4Present = 1;
  EXPECT_EQ(rig.engine.StartListUpdates(both), DAX_OK);
  EXPECT_EQ(rig.engine.StartListUpdates(VelmoraIAPListUpdateRequest{}), DAX_OK);
  EXPECT_EQ(rig.engine.StopListUpdates(true), DAX_OK);
  // The ids sit inside the group as zero-length parameters. Recents ask for 0, 1, 2, 5, 6 and 9 in
  // both requests, and the template flags add 7 in the first and 3, 4 and 8 in the second. An
  // unset combineRecents is still sent, as a 0 in parameter 4, while the wholly empty request has
  // no parameters.
  auto group = [](std::initializer_list<uint16_t> ids) {
    std::vector<Iap2Param> params;
    for (uint16_t id : ids) params.push_back({id, {}});
    return CommsTestItem(params);
  };
  EXPECT_EQ(rig.Control(),
            (std::vector<Bytes>{
                Iap2ControlMessage(0x4170, {{1, group({0, 1, 2, 5, 6, 7, 9})}, {3, {0x00, 0x32}}, {4, {0x01}}}),
                Iap2ControlMessage(0x4170, {{1, group({0, 1, 2, 3, 4, 5, 6, 8, 9})},
                                            {3, {0x01, 0x02}},
                                            {4, {0x00}},
                                            {6, group({0, 1, 2, 4, 5})},
                                            {8, {0x00, 0x0A}}}),
                Iap2ControlMessage(0x4170), Iap2ControlMessage(0x4172)}));
}

}  // namespace
}  // namespace dax_iap_test

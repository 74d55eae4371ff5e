// The engine's identification and authentication against a scripted iAP1
// device: the IDPS and non-IDPS sequences on the wire, the FID tokens byte
// for byte, their packing and acknowledgements, rejections and the
// identification-result client, the maximum payload, the certificate in
// sections, the challenge thread, the outcome and Delete at every wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "DaxIAP1Responses.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "eventually.h"
#include "iap1_scripted_device.h"

// Named, not anonymous: the test programs compile their sources in unity
// batches, where file-local helpers of the same name would meet.
namespace iap1_identification_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

// The tests share one pattern: change the device script or the pool, call StartDevice, run
// Identification or push packets with DeviceSends, then compare what the wire and the script
// recorded. A test that starts more than one device takes the previous one down in a fixed order:
// transport aborted, engine deleted, transport deleted, record of sent packets emptied.
class DaxIAP1IdentificationTest : public IAP1IdentificationRig {};

/// Records the rejections it is told and answers with a script.
class RecordingIdentificationResult final : public IDaxIAPIdentificationResult {
 public:
  // The record is copied, so tests can read it after the call has returned. A set on_rejected
  // takes precedence over answer, which lets a test change the pool inside the callback, before
  // the engine sees the result. Zero asks for another attempt; another value ends identification
  // with that value.
  VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* rejection) override {
    records.push_back(*rejection);
    return on_rejected ? on_rejected() : answer;
  }
  // No iAP2 rejection is scripted here, so this returns a fixed non-zero value and records
  // nothing.
  VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection*) override { return 17; }
  std::vector<VelmoraIAPIAP1Rejection> records;
  VelmoraError answer = 17;
  std::function<VelmoraError()> on_rejected;
};

// The end pointer is one past strlen, so the terminating zero is part of the bytes, as the tokens
// carry it: "HU-1" gives five bytes.
Bytes Str(const char* text) { return Bytes(text, text + strlen(text) + 1); }

// Runs the whole IDPS path with nothing changed in the script. The first eight commands have a
// fixed order because one thread sends them; later ones come from several threads, so only the
// orderings that must hold between them are checked.
TEST_F(DaxIAP1IdentificationTest, IdpsSequenceWithTheDefaultsOnUsb) {
  ASSERT_EQ(StartDevice(), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  // StartIDPS, max payload, options of lingoes 0, 3, 4 and 10, the tokens,
  // EndIDPS, the version; then the certificate and signature answers; then
  // versions of the lingoes without option bits (3 and 10).
  // The version request goes from the identification thread while the
  // control thread sends the certificate sections and the challenge thread
  // the signature; the versions of the lingoes follow the certificate.
  std::vector<uint32_t> expected = {0x38, 0x11, 0x4B, 0x4B, 0x4B, 0x4B, 0x39, 0x3B};
  std::vector<uint32_t> seen = Commands();
  ASSERT_GE(seen.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.begin() + expected.size()), expected);
  auto first = [&](uint32_t c) { return std::find(seen.begin(), seen.end(), c) - seen.begin(); };
  // base() of a reverse iterator points one past the element found, hence the extra minus 1: a
  // match at index 9 has its base at 10 and gives 9. A command that was not sent gives -1 here,
  // but seen.size() from first().
  auto last = [&](uint32_t c) { return std::find(seen.rbegin(), seen.rend(), c).base() - seen.begin() - 1; };
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0x15u), 2);
  // The version request 0x09 and the certificate sections 0x15 come from different threads, so no
  // order between those two is asserted. Both must come before the first lingo version request
  // 0x0F.
  EXPECT_LT(first(0x09), first(0x0F));
  EXPECT_LT(last(0x15), first(0x0F)) << "provisional authentication before the versions";
  EXPECT_EQ(PayloadsOf(0x00, 0x4B), (std::vector<Bytes>{{0}, {3}, {4}, {10}}));
  EXPECT_EQ(PayloadsOf(0x00, 0x0F), (std::vector<Bytes>{{3}, {10}}));
  EXPECT_EQ(PayloadsOf(0x00, 0x3B), std::vector<Bytes>{{0}});
  EXPECT_EQ(engine->MaxOutgoingPayload(), 506u);
  // 0x802000 is bit 23 plus bit 13, the two option bits the capability rows of the next test
  // switch off one at a time.
  EXPECT_EQ(engine->GetLingoOptions(0), 0x802000u);
  EXPECT_EQ(engine->GetLingoVersion(3), 0x010A);
  DaxString version;
  engine->GetiPodSoftwareVersionString(&version);
  EXPECT_STREQ(version.c_str(), "7.1.2");
  EXPECT_TRUE(engine->AuthFlags() & kIAP1AuthProvisional);
  // 508 bytes at 506 with ids: 498 + 10, last index 1.
  std::lock_guard<std::mutex> lock(device_mutex);
  // Each recorded section starts with four bytes: two of version, then the section's own index and
  // the last index. The sizes therefore read 4 + 498 and 4 + 10, and the second header ends in 1,
  // 1.
  ASSERT_EQ(device.sections.size(), 2u);
  EXPECT_EQ(device.sections[0].size(), 4u + 498u);
  EXPECT_EQ(Bytes(device.sections[1].begin(), device.sections[1].begin() + 4), (Bytes{2, 0, 1, 1}));
  EXPECT_EQ(device.sections[1].size(), 4u + 10u);
}

// Each row removes one condition from a full set, so that the bits it costs can be read off the
// last three bytes. The full value is 0x0C0A10; on Wi-Fi 0x810 goes, which leaves 0x0C0200, and
// without option bit 23 0xC0000 goes, which leaves 0x000A10.
TEST_F(DaxIAP1IdentificationTest, TokenBytesOverPoolsAndTransports) {
  struct Row {
    const char* name;
    uint32_t protocol;
    uint16_t product;
    uint64_t general_options;
    std::function<void(IDaxPool*)> pool;
    Bytes caps;  // AccessoryCapsToken value, 8 bytes
  } rows[] = {
      {"USB with EAP and restricted tokens", 1, 0x1234, 0x802000,
       [](IDaxPool* p) { p->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.velmora.car"); },
       {0, 0, 0, 0, 0, 0x0C, 0x0A, 0x10}},
      {"Wi-Fi clears 0x810", 3, 0, 0x802000,
       [](IDaxPool* p) { p->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.velmora.car"); },
       {0, 0, 0, 0, 0, 0x0C, 0x02, 0x00}},
      {"media engine disabled clears 0x800", 1, 0x1234, 0x802000,
       [](IDaxPool* p) {
         // Config flag 0x1 switches the media engine off. The bundle id is still added, so that
         // 0x200 stays set and 0x800 is the one difference from the first row.
         p->AddUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, 0x1);
         p->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.velmora.car");
       },
       {0, 0, 0, 0, 0, 0x0C, 0x02, 0x10}},
      {"without bit 23 clears 0xC0000", 1, 0x1234, 0x2000,
       [](IDaxPool* p) { p->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.velmora.car"); },
       {0, 0, 0, 0, 0, 0x00, 0x0A, 0x10}},
      {"without bit 13 clears 0x200", 1, 0x1234, 0x800000,
       [](IDaxPool* p) { p->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.velmora.car"); },
       {0, 0, 0, 0, 0, 0x0C, 0x08, 0x10}},
      {"without bundle ids clears 0x200", 1, 0x1234, 0x802000, [](IDaxPool*) {}, {0, 0, 0, 0, 0, 0x0C, 0x08, 0x10}},
      {"flag 0x4 clears 0x200", 1, 0x1234, 0x802000,
       [](IDaxPool* p) {
         // The bundle id is present here as well, so the missing 0x200 comes from flag 0x4 and not
         // from a lack of protocols.
         p->AddUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, 0x4);
         p->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.velmora.car");
       },
       {0, 0, 0, 0, 0, 0x0C, 0x08, 0x10}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Items one row adds would otherwise still be in the pool for the next, and a leftover config
    // flag would change its capability bits.
    pool->ResetItems();
    r.pool(pool);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
      // The options are what the scripted device reports for the general lingo; the engine learns
      // them during identification, before it builds the tokens.
      device.options[0x00] = r.general_options;
    }
    ASSERT_EQ(StartDevice(r.product, r.protocol), DAX_OK);
    ASSERT_EQ(engine->Identification(), DAX_OK);
    std::vector<Bytes> tokens = Tokens();
    ASSERT_GE(tokens.size(), 2u);
    // IdentifyToken: lingoes 0, 3, 4 (and 10 on USB), device options 2, id 0x200.
    Bytes identify = r.protocol == 1 ? Bytes{0x0F, 0, 0, 4, 0, 3, 4, 10, 0, 0, 0, 2, 0, 0, 2, 0}
                                     : Bytes{0x0E, 0, 0, 3, 0, 3, 4, 0, 0, 0, 2, 0, 0, 2, 0};
    // The first byte of a token counts the bytes after it. With four lingoes that is 2 id bytes, 1
    // count, 4 lingoes, 4 of options and 4 of device id, so 15 or 0x0F; with three lingoes it is
    // 0x0E.
    EXPECT_EQ(tokens[0], identify);
    // The length 0x0A covers the two id bytes and the eight value bytes, so the whole token takes
    // eleven bytes.
    Bytes caps = {0x0A, 0, 0x01};
    caps.insert(caps.end(), r.caps.begin(), r.caps.end());
    EXPECT_EQ(tokens[1], caps);
    // The abort has to come before the engine's Delete, because the engine's link stops only once
    // the transport is aborted.
    transport.Abort();
    engine->Delete();
    transport.Delete();
    transport_made = false;
    wire->sent.clear();
  }
}

// Fills the pool with the optional settings and expects the tokens that follow IdentifyToken and
// AccessoryCapsToken, in this exact order. A setting that is absent gives no token: the match
// action is set for protocol 1 alone, so one 0x08 token appears for two protocols.
TEST_F(DaxIAP1IdentificationTest, AccessoryInfoAndConditionalTokens) {
  // 4096 is 0x1000 and appears big-endian as {0x10, 0x00} in the information token of type 0x09.
  pool->AddUint32(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, 0, 4096);
  // Both low bits are set on purpose: product 0x1291 loses 0x2, so the status token must carry 1
  // and not 3.
  pool->AddUint32(DAXMETANAME_IAP_ACCESSORY_STATUS, 0, 0x3);
  pool->AddUint32(DAXMETANAME_IAP_IPOD_PREF_CLASS, 0, 3);
  pool->AddUint32(DAXMETANAME_IAP_PREF_CLASS_SETTING, 0, 1);
  pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.a");
  pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 2, "com.b");
  pool->AddUint32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 1, 2);
  pool->AddString(DAXMETANAME_IAP_BUNDLE_SEED_ID_PREFERENCE, 0, "SEED");
  pool->AddUint32(DAXMETANAME_IAP_VIDEO_DELAY, 0, 40);
  ASSERT_EQ(StartDevice(0x1291), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  std::vector<Bytes> tokens = Tokens();
  // The length argument must be the body size plus 2 for the id bytes. A protocol token for
  // "com.a" has an index, five characters and a zero, seven bytes in all, so its length is 9,
  // written below as 4 + 5.
  auto with = [](uint8_t length, uint8_t subtype, Bytes body) {
    Bytes t{length, 0x00, subtype};
    t.insert(t.end(), body.begin(), body.end());
    return t;
  };
  // Puts the information type in front of the value and works the length out from the result:
  // "Head Unit" with its zero is 10 bytes, 11 with the type, so the length byte is 13.
  auto info = [&](uint8_t type, Bytes value) {
    value.insert(value.begin(), type);
    return with(static_cast<uint8_t>(value.size() + 2), 0x02, value);
  };
  std::vector<Bytes> expected = {
      info(0x01, Str("Head Unit")), info(0x04, {1, 2, 3}), info(0x05, {4, 5, 6}), info(0x06, Str("Velmora")),
      info(0x07, Str("HU-1")), info(0x08, Str("SN42")), info(0x09, {0x10, 0x00}),
      info(0x0B, {0, 0, 0, 0x01}),  // 0x2 removed on product 0x1291
      info(0x0C, {0, 0, 0, 0}),
      with(5, 0x03, {3, 1, 1}),
      with(4 + 5, 0x04, {1, 'c', 'o', 'm', '.', 'a', 0}), with(4 + 5, 0x04, {2, 'c', 'o', 'm', '.', 'b', 0}),
      with(3 + 4, 0x05, Str("SEED")),
      with(4, 0x08, {1, 2}),
      with(14, 0x0E, {0, 0, 0xBB, 0x80, 0, 0, 0xAC, 0x44, 0, 0, 0x7D, 0x00}),
      with(6, 0x0F, {0, 0, 0, 40}),
  };
  ASSERT_EQ(tokens.size(), 2 + expected.size());
  // The comparison starts at index 2 because the two leading tokens are checked by the test above.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tokens[2 + i], expected[i]) << "token " << 2 + i;
}

// A token is not split over packets, and the engine waits for the answer to one packet before it
// sends the next. The twenty protocol tokens alone take 34 or 35 bytes each, 691 in all, more than
// one packet of 506 can hold.
TEST_F(DaxIAP1IdentificationTest, TokensPackedIntoPacketsThatFitEachAnsweredBeforeTheNext) {
  // About 700 bytes of protocol tokens: two packets at 506.
  for (int i = 1; i <= 20; ++i)
    pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, i, ("com.velmora.protocol.number." + std::to_string(i)).c_str());
  std::vector<size_t> answered_before;
  device.fid_ack = [&](const Bytes& p, int) {
    // Counts the 0x39 packets on the wire at the moment an answer is made. The values 1 and 2 show
    // that nothing was sent ahead of the first answer.
    answered_before.push_back(PayloadsOf(0x00, 0x39).size());
    Bytes body{p[0]};
    // Walks the tokens by their length bytes and accepts each one: an entry has length 3, the two
    // id bytes and status 0. The capabilities token {0x0A, 0, 0x01, ...} yields {3, 0, 1, 0}, and
    // the next token starts eleven bytes further on.
    for (size_t at = 1; at < p.size(); at += p[at] + 1u) body.insert(body.end(), {0x03, 0x00, p[at + 2], 0x00});
    return body;
  };
  ASSERT_EQ(StartDevice(), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  std::lock_guard<std::mutex> lock(device_mutex);
  ASSERT_EQ(device.fid_packets.size(), 2u);
  size_t total = 0;
  for (const Bytes& p : device.fid_packets) {
    EXPECT_LE(p.size(), 506u);
    size_t count = 0;
    for (size_t at = 1; at < p.size(); at += p[at] + 1u) ++count;
    EXPECT_EQ(p[0], count) << "each count byte counts its own packet";
    // The count byte at the front is not part of a token, so it is left out of the total.
    total += p.size() - 1;
  }
  EXPECT_GT(total, 700u);
  EXPECT_EQ(answered_before, (std::vector<size_t>{1, 2})) << "the second packet only after the first answer";
}

// The protocol index is a single byte that starts at 1, so 255 is the highest it can hold. The
// protocols after that are left out and identification still succeeds; an index that wrapped round
// would show in the last check.
TEST_F(DaxIAP1IdentificationTest, ThreeHundredProtocolsGiveTwoHundredFiftyFiveTokens) {
  for (int i = 1; i <= 300; ++i) pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, i, ("p" + std::to_string(i)).c_str());
  ASSERT_EQ(StartDevice(), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  std::vector<int> indexes;
  for (const Bytes& t : Tokens())
    if (t[2] == 0x04) indexes.push_back(t[3]);
  ASSERT_EQ(indexes.size(), 255u);
  for (int i = 0; i < 255; ++i) EXPECT_EQ(indexes[i], i + 1);
}

// An acknowledgement is a count followed by entries of length, two id bytes, a status and optional
// extra bytes. In the first row status 3 refuses token 0x01 and gives 18. The busy row has status
// 4 with lingoes 3 and 0x0A as the extra bytes and gives 38, as do the rows whose lengths or count
// do not add up.
TEST_F(DaxIAP1IdentificationTest, RejectionsAndMalformedAcknowledgements) {
  struct Row {
    const char* name;
    Bytes ack;
    VelmoraError result;
  } rows[] = {
      {"caps not supported, no client", {0x01, 0x03, 0x00, 0x01, 0x03}, 18},
      {"IdentifyToken busy", {0x01, 0x05, 0x00, 0x00, 0x04, 0x03, 0x0A}, 38},
      {"length below 3", {0x01, 0x02, 0x00, 0x00, 0x00}, 38},
      {"past the payload", {0x01, 0x09, 0x00, 0x00, 0x00, 0x00}, 38},
      {"count 0 with trailing bytes", {0x00, 0x00}, 38},
      {"trailing bytes after all accepted", {0x01, 0x03, 0x00, 0x00, 0x00, 0x07}, 38},
      {"too short to hold one", {0x01, 0x03, 0x00}, 38},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
      // The callback stays in the script after this block has ended, so it captures its own copy
      // of the bytes instead of a reference to a local.
      Bytes ack = r.ack;
      device.fid_ack = [ack](const Bytes&, int) { return ack; };
    }
    ASSERT_EQ(StartDevice(0x1234, 1, !transport_made), DAX_OK);
    EXPECT_EQ(engine->Identification(), r.result);
    // EndIDPS would close the token phase as a success, so it must not go out after any of these
    // answers.
    EXPECT_TRUE(PayloadsOf(0x00, 0x3B).empty()) << "no EndIDPS";
    if (std::string(r.name) == "IdentifyToken busy") {
      EXPECT_EQ(log.Count("Lingo 0x03 is busy!"), 1u);
      EXPECT_EQ(log.Count("Lingo 0x0A is busy!"), 1u);
    }
    transport.Abort();
    engine->Delete();
    transport.Delete();
    wire->sent.clear();
  }
}

// With strict set and a client installed, a refused token goes to the client instead of ending
// identification at once. The test covers both outcomes: an answer of 0 leads to a second attempt
// with the changed pool, and 77 is returned as it is.
TEST_F(DaxIAP1IdentificationTest, RefusedTokenGoesToTheStrictClientWhichMayRetry) {
  RecordingIdentificationResult* client = new RecordingIdentificationResult();
  DaxSharedRef<RecordingIdentificationResult> ref;
  // The reference holds the client for the whole test, so the raw pointer can be used for the
  // later checks.
  ASSERT_EQ(DaxSharedRef<RecordingIdentificationResult>::Adopt(client, &ref), DAX_OK);
  params.identification_result = DaxSharedRef<IDaxIAPIdentificationResult>(ref);
  params.strict = 1;
  int acks = 0;
  device.fid_ack = [&](const Bytes& p, int) {
    // The first token packet is refused with status 3 on token 0x01 and later ones are accepted in
    // full, so exactly one rejection should reach the client.
    if (acks++ == 0) return Bytes{0x01, 0x03, 0x00, 0x01, 0x03};
    Bytes body{p[0]};
    for (size_t at = 1; at < p.size(); at += p[at] + 1u) body.insert(body.end(), {0x03, 0x00, p[at + 2], 0x00});
    return body;
  };
  client->on_rejected = [&] {
    pool->AddUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, 0x1);  // the client switches the media engine off
    return VelmoraError(0);
  };
  ASSERT_EQ(StartDevice(), DAX_OK);
  EXPECT_FALSE(engine->MediaEngineDisabled());
  ASSERT_EQ(engine->Identification(), DAX_OK);
  ASSERT_EQ(client->records.size(), 1u);
  const uint8_t* record = reinterpret_cast<const uint8_t*>(&client->records[0]);
  // The record is compared as raw bytes: byte 2 holds the token 0x01, byte 3 the status 3, and the
  // other eighteen must be zero. A change to the structure's layout or size would fail here.
  Bytes expected(20, 0);
  expected[2] = 1;
  expected[3] = 3;
  EXPECT_EQ(Bytes(record, record + 20), expected);
  EXPECT_TRUE(engine->MediaEngineDisabled()) << "recomputed from the pool";
  // Retried from the option requests: two rounds of 0x4B, two of 0x39.
  EXPECT_EQ(PayloadsOf(0x00, 0x4B).size(), 8u);
  EXPECT_EQ(PayloadsOf(0x00, 0x39).size(), 2u);
  std::vector<Bytes> tokens = Tokens();
  std::vector<Bytes> caps;
  for (const Bytes& t : tokens)
    if (t[2] == 0x01) caps.push_back(t);
  ASSERT_EQ(caps.size(), 2u);
  // Offset 9 is three header bytes plus the seventh value byte, the one that holds 0x800 and
  // 0x200. No bundle id is in the pool, so 0x200 is clear in both rounds and the byte goes from
  // 0x08 to 0x00.
  EXPECT_EQ(caps[0][9], 0x08);
  EXPECT_EQ(caps[1][9], 0x00) << "0x800 cleared in the retry";

  // A non-zero answer ends identification with it.
  transport.Abort();
  engine->Delete();
  transport.Delete();
  // With the counter back at zero the next device refuses its first token packet again, and the
  // client is asked a second time.
  acks = 0;
  client->on_rejected = nullptr;
  client->answer = 77;
  ASSERT_EQ(StartDevice(0x1234, 1, false), DAX_OK);
  EXPECT_EQ(engine->Identification(), 77);
}

// Each row breaks one step of identification and names the result together with the one log line
// it must leave. The rows run in the order of their setup, each on a fresh pool and a fresh
// script.
TEST_F(DaxIAP1IdentificationTest, IdentificationErrors) {
  struct Row {
    const char* name;
    std::function<void(IAP1DeviceScript&, IDaxPool*)> setup;
    VelmoraError result;
    const char* line;
  } rows[] = {
      {"SetFIDTokenValues acknowledged with 2", [](IAP1DeviceScript& d, IDaxPool*) { d.fid_ack_status = 2; }, 92,
       "SendFIDTokens: iPodAck: command failed (2)"},
      {"general lingo not first",
       [](IAP1DeviceScript&, IDaxPool* p) {
         // The key is removed first, because the list must hold 4 at index 0 and 0 at index 1. The
         // general lingo is then present but not in front, which is refused with 11.
         p->RemoveKey(DAXMETANAME_IAP_IAP1_LINGOS);
         p->AddUint32(DAXMETANAME_IAP_IAP1_LINGOS, 0, 4);
         p->AddUint32(DAXMETANAME_IAP_IAP1_LINGOS, 1, 0);
       },
       11, "general lingo must be present"},
      {"StartIDPS status 0x0F", [](IAP1DeviceScript& d, IDaxPool*) { d.start_status = 0x0F; }, 112, "hardreset"},
      {"firmware version of two values",
       [](IAP1DeviceScript&, IDaxPool* p) {
         // A version takes three values, as the tokens {1, 2, 3} and {4, 5, 6} show; two are
         // refused before any token goes out.
         p->AddUint32(DAXMETANAME_IAP_FIRMWARE_VERSION, 0, 1);
         p->AddUint32(DAXMETANAME_IAP_FIRMWARE_VERSION, 1, 2);
       },
       11, "invalid size of firmware or hardware version array"},
      {"maximum payload 0", [](IAP1DeviceScript& d, IDaxPool*) { d.max_payload = 0; }, 17, "maximum payload size of 0"},
      {"maximum payload 5", [](IAP1DeviceScript& d, IDaxPool*) { d.max_payload = 5; }, 17, "maximum payload size of 5"},
      {"maximum payload 11", [](IAP1DeviceScript& d, IDaxPool*) { d.max_payload = 11; }, 17, "maximum payload size of 11"},
      {"maximum payload 12: the IdentifyToken does not fit", [](IAP1DeviceScript& d, IDaxPool*) { d.max_payload = 12; },
       34, "IdentifyToken of 16 bytes does not fit"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    pool->ResetItems();
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
      // The standard entries go in before the row's setup, so that the setup can remove or replace
      // them.
      add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
      r.setup(device, pool);
    }
    ASSERT_EQ(StartDevice(0x1234, 1, false), DAX_OK);
    EXPECT_EQ(engine->Identification(), r.result);
    EXPECT_EQ(log.Count(r.line), 1u) << r.line;
    // These rows fail before the option requests: either StartIDPS is refused, or the offered
    // maximum is below 12 and is not taken over. A maximum of 12 is accepted, and fails later with
    // 34 because the 16-byte IdentifyToken cannot fit.
    if (r.result == 17 || r.result == 112) {
      EXPECT_EQ(engine->MaxOutgoingPayload(), 506u) << "nothing stored";
      EXPECT_TRUE(PayloadsOf(0x00, 0x4B).empty());
    }
    transport.Abort();
    engine->Delete();
    transport.Delete();
    wire->sent.clear();
  }
}

// The smaller of the device's and the configured maximum is used, as 506 against 300 gives 300 and
// 506 against 600 gives 506. The configured 252 is not applied, and without a value from either
// side 506 remains.
TEST_F(DaxIAP1IdentificationTest, MaximumPayloadChoices) {
  struct Row {
    int device;
    int configured;  // -1: key absent
    uint32_t used;
  } rows[] = {{506, 252, 506}, {506, 300, 300}, {506, 600, 506}, {-1, -1, 506}, {64, -1, 64}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.device) + " / " + std::to_string(r.configured));
    pool->ResetItems();
    add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
    if (r.configured >= 0) pool->AddUint32(DAXMETANAME_IAP_OUTGOING_MAX_PAYLOAD_SIZE, 0, r.configured);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
      device.max_payload = r.device;
    }
    ASSERT_EQ(StartDevice(0x1234, 1, false), DAX_OK);
    ASSERT_EQ(engine->Identification(), DAX_OK);
    EXPECT_EQ(engine->MaxOutgoingPayload(), r.used);
    if (r.used == 64) {
      std::lock_guard<std::mutex> lock(device_mutex);
      EXPECT_GT(device.fid_packets.size(), 1u) << "tokens over several packets";
      for (const Bytes& p : device.fid_packets) EXPECT_LE(p.size(), 64u);
      // Eight bytes of the maximum are not available to certificate data, so 64 leaves 56. Nine
      // full sections hold 504 of the 508 bytes and a tenth carries the last 4.
      ASSERT_EQ(device.sections.size(), 10u) << "508 bytes in 56-byte sections";
      EXPECT_EQ(device.sections[0].size(), 4u + 56u);
    }
    transport.Abort();
    engine->Delete();
    transport.Delete();
    wire->sent.clear();
  }
}

TEST_F(DaxIAP1IdentificationTest, LingoesTheTransportOrDeviceCannotServeAreRemoved) {
  // Bluetooth: lingo 10 goes before any option request; the device refuses
  // lingo 3 with status 4: removed, identification goes on.
  device.options.erase(0x03);
  ASSERT_EQ(StartDevice(0, 2), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  EXPECT_EQ(PayloadsOf(0x00, 0x4B), (std::vector<Bytes>{{0}, {3}, {4}}));
  uint32_t count = 0;
  // The removal is made in the pool itself and not just in the token, so two lingoes are left in
  // the list that the caller's pool holds.
  pool->Count(DAXMETANAME_IAP_IAP1_LINGOS, &count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Tokens()[0], (Bytes{0x0D, 0, 0, 2, 0, 4, 0, 0, 0, 2, 0, 0, 2, 0}));
}

// The short timeout keeps the test brief, since the engine sends StartIDPS three times and waits
// each one out. The reset advice must be logged once after the last attempt, not once per attempt.
TEST_F(DaxIAP1IdentificationTest, StartIdpsUnansweredThreeTimes) {
  pool->AddUint32(DAXMETANAME_IAP_COMMAND_TIMEOUT, 0, 100);
  device.start_silent = true;
  LogCapture log;
  ASSERT_EQ(StartDevice(), DAX_OK);
  EXPECT_EQ(engine->Identification(), DAXERR_TIMEOUT);
  EXPECT_EQ(PayloadsOf(0x00, 0x38).size(), 3u);
  EXPECT_EQ(log.Count("got no response to StartIDPs -- You should hardreset the device!"), 1u);
}

// Once StartIDPS is refused, the engine identifies with 0x13, first for the general lingo alone
// and then, after the maximum payload is known, for all its lingoes.
TEST_F(DaxIAP1IdentificationTest, NonIdpsSequence) {
  device.idps = false;
  ASSERT_EQ(StartDevice(), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  std::vector<uint32_t> seen = Commands();
  std::vector<uint32_t> head = {0x38, 0x13, 0x11, 0x13};
  ASSERT_GE(seen.size(), head.size());
  EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.begin() + 4), head);
  std::vector<Bytes> identify = PayloadsOf(0x00, 0x13);
  ASSERT_EQ(identify.size(), 2u);
  EXPECT_EQ(identify[0], (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The first four bytes are a mask with one bit per lingo: 0x0419 is bits 0, 3, 4 and 10. The
  // options 2 and the device id 0x200 after it are the values that IdentifyToken carries in the
  // IDPS case.
  EXPECT_EQ(identify[1], (Bytes{0, 0, 0x04, 0x19, 0, 0, 0, 2, 0, 0, 2, 0}));
  // Versions are requested for all four lingoes here, while the IDPS run skips 0 and 4, whose
  // option bits it has already learnt.
  EXPECT_EQ(PayloadsOf(0x00, 0x0F), (std::vector<Bytes>{{0}, {3}, {4}, {10}}));
  std::lock_guard<std::mutex> lock(device_mutex);
  EXPECT_TRUE(device.accessory_info.empty()) << "the first GetAccessoryInfo stays unanswered";
}

TEST_F(DaxIAP1IdentificationTest, NonIdpsOnTheProductsThatAskTwice) {
  device.idps = false;
  device.ask_twice = true;
  ASSERT_EQ(StartDevice(0x1263), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  // One 0x13 for the general lingo, one for all lingoes, and one more after the ignored
  // certificate request.
  EXPECT_EQ(PayloadsOf(0x00, 0x13).size(), 3u) << "identified again after the ignored first 0x14";
  std::lock_guard<std::mutex> lock(device_mutex);
  EXPECT_EQ(device.sections.size(), 2u) << "the certificate once, on the second request";
}

TEST_F(DaxIAP1IdentificationTest, NonIdpsRefusedLanguage) {
  device.idps = false;
  device.identify_status = 2;
  ASSERT_EQ(StartDevice(), DAX_OK);
  EXPECT_EQ(engine->Identification(), DAXERR_NOT_SUPPORTED);
}

// Identification waits here for a request that does not come. Losing the transport and deleting
// the engine must each wake that wait within a second, and with different results.
TEST_F(DaxIAP1IdentificationTest, NonIdpsWaitsEndWhenTheDeviceGoesAway) {
  // The device refuses IDPS, then says nothing more.
  device.idps = false;
  device.ask_certificate = false;
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "transport aborted" : "engine deleted");
    ASSERT_EQ(StartDevice(0x1234, 1, way == 0), DAX_OK);
    // No GetAccessoryInfo comes: the script's one is dropped.
    SetReply([](const Bytes& packet, int) {
      IAP1Seen s = IAP1Parse(packet, true);
      if (s.command == 0x38) return std::vector<Bytes>{IAP1Packet(0, 0x02, s.tid, {4, 0x38})};
      if (s.command == 0x13) return std::vector<Bytes>{IAP1Packet(0, 0x02, s.tid, {0, 0x13})};
      if (s.command == 0x11) return std::vector<Bytes>{IAP1Packet(0, 0x12, s.tid, {0x01, 0xFA})};
      return std::vector<Bytes>{};
    });
    std::promise<VelmoraError> done;
    std::thread identify([&] { done.set_value(engine->Identification()); });
    // The three packets are 0x38, 0x13 and 0x11. The pause after them lets the engine take in the
    // last answer and reach the wait that this test interrupts.
    ASSERT_TRUE(wire->WaitFor([&] { return wire->sent.size() >= 3; }));
    // The answer to the third request comes at once; then it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    // The engine's Delete ends the wait first; its link stops once the
    // transport is aborted, as the device core does it.
    std::thread deleter;
    if (way == 0)
      transport.Abort();
    else
      deleter = std::thread([&] { engine->Delete(); });
    std::future<VelmoraError> result = done.get_future();
    bool ended = result.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // In the second round the deleter is still waiting for the link, which stops on this abort, so
    // it has to come before the joins. In the first round the transport is already aborted.
    transport.Abort();
    identify.join();
    if (deleter.joinable()) deleter.join();
    if (ended) {
      // The lost link ends it as a lost connection (30), not as a refused
      // authentication.
      EXPECT_EQ(result.get(), way == 0 ? 30 : 14);
    }
    engine->Delete();
    transport.Delete();
    wire->sent.clear();
  }
}

TEST_F(DaxIAP1IdentificationTest, AccessoryInfoAnswers) {
  // 0x3F3 has bits 0, 1 and 4 to 9 set, which are the eight information types of the rows below.
  // The same mask comes back as the answer to type 0.
  pool->AddUint32(DAXMETANAME_IAP_ACCESSORY_INFO, 0, 0x3F3);
  ASSERT_EQ(StartDevice(0x1234, 1, false), DAX_OK);
  // After the first flag the device's requests are answered.
  DeviceSends(0x27, {0x00});  // the first one sets the flag only
  // The flag is awaited before more requests go out, because the request that sets it gets no
  // answer and would otherwise be mistaken for the first row.
  ASSERT_TRUE(Eventually([&] { return engine->AuthFlags() & kIAP1AuthInfoRequested; }));
  struct Row {
    uint8_t type;
    Bytes answer;
  } rows[] = {
      {0x00, {0x00, 0, 0, 0x03, 0xF3}}, {0x01, {0x01, 'H', 'e', 'a', 'd', ' ', 'U', 'n', 'i', 't', 0}},
      {0x04, {0x04, 1, 2, 3}},          {0x05, {0x05, 4, 5, 6}},
      {0x06, {0x06, 'V', 'e', 'l', 'm', 'o', 'r', 'a', 0}}, {0x07, {0x07, 'H', 'U', '-', '1', 0}},
      {0x08, {0x08, 'S', 'N', '4', '2', 0}}, {0x09, {0x09, 0xFF, 0xF9}},
  };
  for (const Row& r : rows) DeviceSends(0x27, {r.type});
  DeviceSends(0x27, {0x0A});  // unknown: no answer
  DeviceSends(0x27, {});      // empty: no answer
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(device_mutex);
    return device.accessory_info.size() >= 8;
  }));
  // Answers to the unknown type and to the empty request would arrive after the eight good ones.
  // The pause gives them time to show up, so that the exact count below means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> lock(device_mutex);
  ASSERT_EQ(device.accessory_info.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(device.accessory_info[i], rows[i].answer) << int(rows[i].type);
  // Answers carry the request's transaction id.
  std::vector<IAP1Seen> sent = Written();
  // The last answer belongs to the eighth row, whose request came eight after the one that only
  // set the flag.
  EXPECT_EQ(sent.back().tid, 0x100 + 8);
}

// Four requests lead to three packets: types 0 and 1 get their capabilities, and of the last two
// one is refused with status 4 for command 0x01 while the other stays unanswered. The pause before
// the count would reveal a fourth packet.
TEST_F(DaxIAP1IdentificationTest, LocationCapabilities) {
  ASSERT_EQ(StartDevice(), DAX_OK);
  DeviceSends(0x01, {0x00}, 0x0E);
  DeviceSends(0x01, {0x01}, 0x0E);
  DeviceSends(0x01, {0x02}, 0x0E);
  DeviceSends(0x01, {0x03}, 0x0E);
  ASSERT_TRUE(wire->WaitFor([&] { return wire->sent.size() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<IAP1Seen> sent = Written();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].command, 0x02u);
  EXPECT_EQ(sent[0].payload, (Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(sent[1].payload, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(sent[2].command, 0x00u);
  EXPECT_EQ(sent[2].payload, (Bytes{0x04, 0x01}));
}

// ---- authentication ----

TEST_F(DaxIAP1IdentificationTest, SignatureOverTheChallengeLessItsTrailingByte) {
  // The last byte differs from the rest, so that a challenge passed on with it, or cut at the
  // wrong end, would not match the twenty bytes of 0x33 expected below.
  device.challenge_bytes = Bytes(20, 0x33);
  device.challenge_bytes.push_back(0xEE);
  ASSERT_EQ(StartDevice(), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  // With provisional authentication Identification can return before the challenge thread has
  // posted the signature, so the test has to wait for it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(device_mutex);
    return !device.signatures.empty();
  }));
  EXPECT_EQ(auth.Challenges(), std::vector<Bytes>{Bytes(20, 0x33)});
  EXPECT_EQ(Certificate(), auth.certificate);
  std::lock_guard<std::mutex> lock(device_mutex);
  EXPECT_EQ(device.signatures[0], Bytes(128, 0x33 ^ 0x5A));
}

// Product 0x120A gets full authentication without the parameter being set: Identification returns
// after the device's verdict. Status 0 gives success, and status 1 gives 121 as the result and
// also as an error to the owner.
TEST_F(DaxIAP1IdentificationTest, FullAuthenticationWaitsForTheStatus) {
  struct Row {
    const char* name;
    uint16_t product;
    uint8_t status;
    VelmoraError result;
  } rows[] = {{"0x120A, status 0", 0x120A, 0, 0}, {"0x120A, status 1", 0x120A, 1, 121}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
      device.auth_status = r.status;
    }
    ASSERT_EQ(StartDevice(r.product, 1, !transport_made), DAX_OK);
    EXPECT_EQ(engine->Identification(), r.result);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      EXPECT_EQ(device.signatures.size(), 1u) << "identification ended after the signature and the status";
    }
    if (r.status) {
      EXPECT_TRUE(Eventually([&] { return owner.failed.load(); })) << "OnDeviceError(121) reached the owner";
    }
    transport.Abort();
    engine->Delete();
    transport.Delete();
    wire->sent.clear();
  }
}

// A provider error of 55 ends as 146, whether it comes from reading the certificate or from
// signing; the other failures end as 121. The section counts show how far the exchange got: 0 for
// no usable certificate, 1 when the first section fails, 2 when only the signing fails.
TEST_F(DaxIAP1IdentificationTest, CertificateFailures) {
  struct Row {
    const char* name;
    std::function<void(ScriptedAppleAuth&, IAP1DeviceScript&)> setup;
    VelmoraError result;
    size_t sections;
  } rows[] = {
      {"provider cannot reach the chip", [](ScriptedAppleAuth& a, IAP1DeviceScript&) { a.certificate_error = 55; }, 146, 0},
      {"provider fails otherwise", [](ScriptedAppleAuth& a, IAP1DeviceScript&) { a.certificate_error = 17; }, 121, 0},
      {"empty certificate", [](ScriptedAppleAuth& a, IAP1DeviceScript&) { a.certificate.clear(); }, 121, 0},
      {"section refused", [](ScriptedAppleAuth&, IAP1DeviceScript& d) { d.section_status[0] = 1; }, 121, 1},
      {"section answered with 2 bytes", [](ScriptedAppleAuth&, IAP1DeviceScript& d) { d.section_answer = {0, 0}; },
       121, 1},
      {"signing device not accessible", [](ScriptedAppleAuth& a, IAP1DeviceScript& d) {
         // The device also reports failure, which by itself gives 121. The expected 146 shows that
         // the provider's own error wins over the device's status.
         a.sign_error = 55;
         d.auth_status = 1;
       },
       146, 2},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
      // The provider is shared by all rows, unlike the script, so its certificate and errors have
      // to be put back by hand before each setup.
      auth.certificate = Bytes(508, 0xC3);
      auth.certificate_error = auth.sign_error = 0;
      r.setup(auth, device);
    }
    // Full authentication: the outcome comes from the device's status or
    // the interruption.
    params.full_authentication = 1;
    ASSERT_EQ(StartDevice(0x1234, 1, !transport_made), DAX_OK);
    EXPECT_EQ(engine->Identification(), r.result);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      EXPECT_EQ(device.sections.size(), r.sections);
      // A failed signing still answers the device, with a signature of no bytes, so that the
      // device is not left waiting.
      if (auth.sign_error) {
        ASSERT_EQ(device.signatures.size(), 1u);
        EXPECT_TRUE(device.signatures[0].empty()) << "an empty signature";
      }
    }
    transport.Abort();
    engine->Delete();
    transport.Delete();
    wire->sent.clear();
  }
}

// Calls SendCertificate directly, without identification, to control the maximum. A section holds
// the maximum less 8, but no more than 498, so 300 gives 292 + 216 and 65535 gives the same split
// as 506. At 8 no byte of data would fit, and the call returns 11.
TEST_F(DaxIAP1IdentificationTest, CertificateSectionsBySize) {
  device.challenge = false;  // only the sections go on the wire
  ASSERT_EQ(StartDevice(), DAX_OK);
  struct Row {
    uint32_t max;
    VelmoraError result;
    std::vector<size_t> sizes;
  } rows[] = {{506, 0, {498, 10}}, {300, 0, {292, 216}}, {65535, 0, {498, 10}}, {7, 11, {}}, {8, 11, {}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.max);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device.sections.clear();
    }
    engine->SetMaxOutgoingPayload(r.max);
    // The engine and the wire are kept for all rows, so a refusal is judged by the number of
    // packets before and after the call.
    size_t before = wire->Sent().size();
    DaxArray<uint8_t> cert(1);
    cert.append(auth.certificate.data(), static_cast<uint32_t>(auth.certificate.size()));
    EXPECT_EQ(engine->SendCertificate(0x200, cert), r.result);
    std::lock_guard<std::mutex> lock(device_mutex);
    std::vector<size_t> sizes;
    for (const Bytes& s : device.sections) sizes.push_back(s.size() - 4);
    EXPECT_EQ(sizes, r.sizes);
    if (r.result) {
      EXPECT_EQ(wire->Sent().size(), before) << "nothing sent";
    }
  }
}

TEST_F(DaxIAP1IdentificationTest, LargerCertificateIsReadAgainWhole) {
  auth.certificate.resize(1500);
  // The pattern repeats only after 256 bytes, and 498 is not a multiple of that, so a section sent
  // twice or from the wrong offset would not match the original.
  for (size_t i = 0; i < auth.certificate.size(); ++i) auth.certificate[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(StartDevice(), DAX_OK);
  ASSERT_EQ(engine->Identification(), DAX_OK);
  {
    std::lock_guard<std::mutex> lock(device_mutex);
    // 1500 bytes split into three sections of 498, which is 1494, and one of 6. The last index in
    // every header is therefore 3.
    std::vector<size_t> sizes;
    for (const Bytes& s : device.sections) {
      sizes.push_back(s.size() - 4);
      EXPECT_EQ(s[3], 3);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{498, 498, 498, 6}));
  }
  EXPECT_EQ(Certificate(), auth.certificate) << "every byte the provider wrote, none it did not";
  // The first read finds a certificate larger than the room it was given and the second fetches it
  // whole, so two reads are expected and no more.
  EXPECT_EQ(auth.certificate_reads, 2);

  // A provider whose second read does not fill the room: refused, nothing sent.
  LogCapture log;
  transport.Abort();
  engine->Delete();
  transport.Delete();
  wire->sent.clear();
  // The count starts again for the new engine, whose second read is to return 1400 bytes where
  // 1500 were announced. The engine must refuse this and not send the 100 bytes that were not
  // written.
  auth.certificate_reads = 0;
  auth.short_second_read = 1400;
  {
    std::lock_guard<std::mutex> lock(device_mutex);
    device = IAP1DeviceScript();
  }
  ASSERT_EQ(StartDevice(0x1234, 1, false), DAX_OK);
  EXPECT_EQ(engine->Identification(), 121);
  EXPECT_EQ(log.Count("GetCertificate: certificate of 1500 bytes read again as 1400 bytes"), 1u);
  std::lock_guard<std::mutex> lock(device_mutex);
  EXPECT_TRUE(device.sections.empty());
}

TEST_F(DaxIAP1IdentificationTest, ChallengeWithoutBytesAndTheProductsThatAskTwice) {
  ASSERT_EQ(StartDevice(0x1263), DAX_OK);
  LogCapture log;
  // The last byte of a challenge is not signed, so a payload of one byte leaves nothing to sign.
  // It is logged, and the provider is not called.
  DeviceSends(0x17, {0x01});  // one byte: nothing to sign
  DeviceSends(0x14, {});      // the first request of this product: ignored
  ASSERT_TRUE(Eventually([&] { return engine->AuthFlags() & kIAP1AuthFirstInfoIgnored; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(wire->Sent().empty());
  EXPECT_EQ(log.Count("OnGetAccessoryAuthenticationSignature: invalid payload size!"), 1u);
  EXPECT_TRUE(auth.Challenges().empty());
  // The second request is the one that counts on this product, and it starts the certificate's two
  // sections.
  DeviceSends(0x14, {});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(device_mutex);
    return device.sections.size() == 2;
  }));
}

// Full authentication keeps Identification waiting for the outcome while the provider is still
// busy for 300 ms. Delete has to end that wait and also keep the late signature off the wire.
TEST_F(DaxIAP1IdentificationTest, DeleteDuringASlowSignature) {
  auth.sign_delay_ms = 300;
  params.full_authentication = 1;
  ASSERT_EQ(StartDevice(), DAX_OK);
  std::promise<VelmoraError> done;
  std::thread identify([&] { done.set_value(engine->Identification()); });
  // The provider has recorded the challenge by now, so the signing is under way when Delete is
  // called.
  ASSERT_TRUE(Eventually([&] { return !auth.Challenges().empty(); }));
  // Delete cancels and joins the challenge thread; its link stops once the
  // transport is aborted, as the device core does it.
  std::thread deleter([&] { engine->Delete(); });
  std::future<VelmoraError> result = done.get_future();
  bool ended = result.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  // The challenge thread has ended before the link: nothing can be posted.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  transport.Abort();
  deleter.join();
  identify.join();
  if (ended) {
    EXPECT_EQ(result.get(), DAXERR_CANCELLED);
  }
  std::lock_guard<std::mutex> lock(device_mutex);
  EXPECT_TRUE(device.signatures.empty()) << "nothing posted after the cancel";
  EXPECT_TRUE(PayloadsOf(0x00, 0x18).empty());
}

// Delete on an authenticated device first tells it to stop sending notifications, which is why the
// transport must still work when Delete starts. The two rounds show which of the commands depend
// on the media engine.
TEST_F(DaxIAP1IdentificationTest, DeleteAfterAuthenticationSwitchesNotificationsOff) {
  for (int disabled = 0; disabled < 2; ++disabled) {
    SCOPED_TRACE(disabled ? "media engine disabled" : "media engine on");
    pool->ResetItems();
    add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
    if (disabled) pool->AddUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, 0x1);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
    }
    // The round before left its own reply function installed, which cannot take a device through
    // identification.
    UseDeviceScript();
    ASSERT_EQ(StartDevice(0x1234, 1, false), DAX_OK);
    ASSERT_EQ(engine->Identification(), DAX_OK);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(device_mutex);
      return !device.signatures.empty();
    }));
    // Packets that follow the signature should be counted in before, because everything after that
    // index is taken as sent by Delete.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t before = wire->Sent().size();
    SetReply([](const Bytes& packet, int) {
      IAP1Seen s = IAP1Parse(packet, true);
      // Each command is acknowledged so that Delete does not wait for an answer that is missing.
      // The form differs by lingo: lingo 4 names the command with two bytes, lingoes 0 and 3 with
      // one.
      if (s.lingo == 0x00) return std::vector<Bytes>{IAP1Packet(0, 0x02, s.tid, {0, static_cast<uint8_t>(s.command)})};
      if (s.lingo == 0x04) return std::vector<Bytes>{IAP1Packet(4, 0x0001, s.tid, {0, 0, 0x26})};
      return std::vector<Bytes>{IAP1Packet(3, 0x00, s.tid, {0, 0x08})};
    });
    size_t commands = disabled ? 1 : 3;
    std::thread deleter([&] { engine->Delete(); });
    // The abort further down must wait for these packets, since nothing can be written after it.
    // The short pause then lets an unexpected extra command show up in the comparison.
    EXPECT_TRUE(wire->WaitFor([&] { return wire->sent.size() >= before + commands; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    transport.Abort();  // the link stops once the transport is aborted
    deleter.join();
    std::vector<IAP1Seen> sent = Written();
    std::vector<std::pair<uint32_t, Bytes>> off;
    // Lingo and command are packed into one number, so lingo 4 with command 0x26 reads 0x40026 and
    // lingo 3 with command 0x08 reads 0x30008.
    for (size_t i = before; i < sent.size(); ++i) off.push_back({sent[i].lingo << 16 | sent[i].command, sent[i].payload});
    // With the media engine disabled only the general notifications go:
    // play-status and remote events are media-engine functions.
    std::vector<std::pair<uint32_t, Bytes>> expected = {{0x49, {0, 0, 0, 0, 0, 0, 0, 4}}};
    if (!disabled) {
      expected.push_back({0x40026, {0, 0, 0, 0}});
      expected.push_back({0x30008, {0, 0, 0, 0}});
    }
    EXPECT_EQ(off, expected);
    transport.Abort();
    transport.Delete();
    transport_made = false;
    wire->sent.clear();
    engine.reset();
  }
}

// Whether the query is allowed is decided from what identification learnt about lingo 4. With
// option bit 1 all six types are requested, and the refusal of three of them does not fail the
// call; without it, at version 1.12, the call returns 16 and sends nothing.
TEST_F(DaxIAP1IdentificationTest, DatabaseInformationFollowsTheOptionsIdentificationLearned) {
  struct Row {
    const char* name;
    uint64_t extended_options;
    uint8_t extended_minor;  // the lingo's version is 1.minor
    VelmoraError result;
    size_t requests;
  } rows[] = {
      {"option bit 1", 0x2, 12, 0, 6},
      {"no option bit, version 1.12", 0x0, 12, 16, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
      device.options[0x04] = r.extended_options;
    }
    // Puts the identification script back, since the previous row left the database replies in
    // place and the wrapper below builds on whatever is current.
    UseDeviceScript();
    // Lingo 4's version is read when it has no option bits.
    auto script = CurrentReply();
    // Only the version request for lingo 4 is answered here, with 1.12; everything else goes on to
    // the saved script. The captures are copies because the function outlives this block.
    SetReply([script, r](const Bytes& packet, int n) {
      IAP1Seen s = IAP1Parse(packet, true);
      if (s.lingo == 0 && s.command == 0x0F && s.payload == Bytes{4})
        return std::vector<Bytes>{IAP1Packet(0, 0x10, s.tid, {4, 1, r.extended_minor})};
      return script(packet, n);
    });
    ASSERT_EQ(StartDevice(0x1234, 1, !transport_made), DAX_OK);
    ASSERT_EQ(engine->Identification(), DAX_OK);
    // The device knows types 0 to 2 and refuses 3 to 5 with status 4.
    SetReply([](const Bytes& packet, int) {
      IAP1Seen s = IAP1Parse(packet, true);
      if (s.lingo != 0x04 || s.command != 0x003C || s.payload.size() != 1) return std::vector<Bytes>{};
      uint8_t type = s.payload[0];
      if (type >= 3) return std::vector<Bytes>{IAP1Packet(0x04, 0x0001, s.tid, {4, 0x00, 0x3C})};
      // Type 1 is five single bytes followed by a 16-bit number: 0x0258 is 600, the value expected
      // in type1_value. Type 0 is a 64-bit number, here 0x102, and type 2 a 32-bit one, here 20.
      Bytes value = type == 0 ? Bytes{0, 0, 0, 0, 0, 0, 1, 2} : type == 1 ? Bytes{1, 2, 3, 4, 5, 0x02, 0x58} : Bytes{0, 0, 0, 20};
      value.insert(value.begin(), type);
      return std::vector<Bytes>{IAP1Packet(0x04, 0x003D, s.tid, value)};
    });
    // The structure starts zeroed, which lets the check on the refused types tell an untouched
    // field from one that was written.
    IAP1DBiTunesInfo info{};
    EXPECT_EQ(engine->GetDBiTunesInfo(&info), r.result);
    // Six requests mean that the refusal of type 3 did not stop types 4 and 5 from being asked
    // for.
    EXPECT_EQ(PayloadsOf(0x04, 0x003C).size(), r.requests);
    if (r.result == 0) {
      EXPECT_EQ(info.type0, 0x102u);
      EXPECT_EQ(info.type1_bytes[4], 5);
      EXPECT_EQ(info.type1_value, 600);
      EXPECT_EQ(info.types2to5[0], 20u);
      EXPECT_EQ(info.types2to5[1], 0u) << "refused types stay as they were";
    }
    transport.Abort();
    engine->Delete();
    transport.Delete();
    wire->sent.clear();
  }
}

// A fresh engine and transport are made in every cycle, and both are gone before the next one
// starts. A thread left behind would add up over the cycles and keep the count above its starting
// value.
TEST_F(DaxIAP1IdentificationTest, IdentificationCyclesLeaveNoThreadOrMemory) {
  // Valgrind's leak check runs this one (dax_iap1_identification_memcheck).
  const int cycles = getenv("IAP1_CYCLES") ? atoi(getenv("IAP1_CYCLES")) : 50;
  add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    {
      std::lock_guard<std::mutex> lock(device_mutex);
      device = IAP1DeviceScript();
    }
    ASSERT_EQ(StartDevice(0x1234, 1, false), DAX_OK);
    ASSERT_EQ(engine->Identification(), DAX_OK) << "cycle " << cycle;
    // The challenge thread may still post its signature: Delete joins it.
    transport.Abort();
    engine->Delete();
    // Delete ends the threads, but the object itself goes here, so a leak check sees the memory of
    // each cycle's engine returned.
    engine.reset();
    transport.Delete();
    transport_made = false;
    wire->sent.clear();
  }
  // The count is polled because a thread that was joined can still be listed by the system for a
  // moment.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_at_start; })) << ThreadCount();
}

}  // namespace iap1_identification_test_local

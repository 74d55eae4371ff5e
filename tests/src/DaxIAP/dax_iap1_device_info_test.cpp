// The engine's synchronous device-information and remote-UI commands over a
// scripted device: each operation's accepted answer, refusal and unexpected
// answer, their fallbacks, and the answers the device may get wrong.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DaxIAP1Responses.h"
#include "DaxMetaNames.h"
#include "iap1_command_rig.h"

// Named, not anonymous: the test programs compile their sources in unity
// batches, where file-local helpers of the same name would meet.
namespace iap1_device_info_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

// The fixture adds nothing to IAP1CommandRig; it only gives these tests a suite name of their own.
// Each test works the same way: Start brings up the engine, Script sets the answers for one lingo
// and command, the engine's method is called, and the test compares the result code, the decoded
// output, the captured log or the payloads that PayloadsOf finds for that command.
class DaxIAP1DeviceInfoTest : public IAP1CommandRig {};

// The command here is that of the answer, not of the request it replies to: a request 0x07 is
// scripted with Gen(0x08, ...). Lingo 0x00 is fixed; DeviceInfoExt does the same for lingo 0x04,
// whose commands are written with 16 bits. Refusals and plain acknowledgements come from IAP1Ack
// instead, which takes the request's command.
IAP1Answer Gen(uint32_t command, Bytes payload) { return {0x00, command, std::move(payload)}; }
IAP1Answer DeviceInfoExt(uint32_t command, Bytes payload) { return {0x04, command, std::move(payload)}; }

// Runs one table three ways: with an accepted answer, with a refusal, and finally with the media
// engine disabled, where the marked rows must fail before sending. A second table in between holds
// the malformed answers. Only result codes and log lines are compared here; the decoded values are
// checked in AcceptedAnswersDecode.
TEST_F(DaxIAP1DeviceInfoTest, EveryOperationAcceptedRefusedOrUnexpected) {
  struct Op {
    const char* name;
    uint32_t lingo;
    uint32_t command;
    IAP1Answer accepted;
    // The engine is a parameter and not a capture because the table is used again after the first
    // engine has been deleted and Start has run a second time.
    std::function<VelmoraError(DaxIAP1&)> call;
    bool media_engine;  // 13 while the media engine is disabled
  };
  // These outputs are captured by reference in the lambdas of both tables, so they have to stay in
  // scope until the last loop has run.
  DaxString text;
  uint8_t version[3] = {};
  uint64_t mask64 = 0;
  uint8_t byte = 0;
  DaxIAPPlayStatus status{};
  int32_t count = 0;
  uint32_t index = 0;
  DaxArray<IAP1ArtworkFormat> formats;
  DaxArray<uint32_t> times;
  Op ops[] = {
      {"RequestIpodName", 0x00, 0x07, Gen(0x08, {'D', 'e', 's', 'k'}), [&](DaxIAP1& e) { return e.RequestIpodName(&text); }, false},
      {"RequestIpodSoftwareVersion", 0x00, 0x09, Gen(0x0A, {7, 1, 2}),
       [&](DaxIAP1& e) { return e.RequestIpodSoftwareVersion(version); }, false},
      {"RequestiPodSerialNum", 0x00, 0x0B, Gen(0x0C, {'S', '1'}), [&](DaxIAP1& e) { return e.RequestiPodSerialNum(&text); }, false},
      {"GetSupportedEventNotification", 0x00, 0x4F, Gen(0x51, {0, 0, 0, 0, 0, 0, 0x08, 0x04}),
       [&](DaxIAP1& e) { return e.GetSupportedEventNotification(&mask64); }, false},
      {"SetEventNotification", 0x00, 0x49, IAP1Ack(0x00, 0x49, 0), [&](DaxIAP1& e) { return e.SetEventNotification(4); }, false},
      {"SetRemoteEventNotification", 0x03, 0x08, IAP1Ack(0x03, 0x08, 0),
       [&](DaxIAP1& e) { return e.SetRemoteEventNotification(1); }, true},
      {"EnterExtendedInterfaceMode", 0x00, 0x05, IAP1Ack(0x00, 0x05, 0),
       [&](DaxIAP1& e) { return e.EnterExtendedInterfaceMode(); }, true},
      {"GetUIMode", 0x00, 0x35, Gen(0x36, {2}), [&](DaxIAP1& e) { return e.GetUIMode(&byte); }, true},
      {"SetUIMode", 0x00, 0x37, IAP1Ack(0x00, 0x37, 0), [&](DaxIAP1& e) { return e.SetUIMode(2); }, true},
      {"GetPlayStatus", 0x04, 0x001C, DeviceInfoExt(0x001D, {0, 0, 0x10, 0, 0, 0, 0, 5, 1}),
       [&](DaxIAP1& e) { return e.GetPlayStatus(&status); }, false},
      {"GetNumPlayingTracks", 0x04, 0x0035, DeviceInfoExt(0x0036, {0, 0, 0, 9}),
       [&](DaxIAP1& e) { return e.GetNumPlayingTracks(&count); }, true},
      {"GetCurrentPlayingTrackIndex", 0x04, 0x001E, DeviceInfoExt(0x001F, {0, 0, 0, 3}),
       [&](DaxIAP1& e) { return e.GetCurrentPlayingTrackIndex(&index); }, true},
      {"GetRepeat", 0x04, 0x002F, DeviceInfoExt(0x0030, {2}), [&](DaxIAP1& e) { return e.GetRepeat(&byte); }, true},
      {"GetShuffle", 0x04, 0x002C, DeviceInfoExt(0x002D, {1}), [&](DaxIAP1& e) { return e.GetShuffle(&byte); }, true},
      {"GetArtworkFormats", 0x04, 0x000E, DeviceInfoExt(0x000F, {0, 1, 2, 0, 8, 0, 9}),
       [&](DaxIAP1& e) { return e.GetArtworkFormats(&formats); }, true},
      {"GetArtworkTimes", 0x04, 0x004C, DeviceInfoExt(0x004D, {0, 0, 0, 1}),
       [&](DaxIAP1& e) { return e.GetArtworkTimes(2, 0, 1, 0, 1, &times); }, false},
  };
  ASSERT_EQ(Start(), DAX_OK);
  for (Op& op : ops) {
    SCOPED_TRACE(op.name);
    LogCapture log;
    // The script is keyed by the request's command, while the answer carries its own, as in 0x07
    // answered by 0x08.
    Script(op.lingo, op.command, {op.accepted});
    EXPECT_EQ(op.call(*engine), DAX_OK);
    // Refused with status 2 (SetEventNotification's 4 counts as accepted).
    Script(op.lingo, op.command, {IAP1Ack(op.lingo, op.command, 2)});
    VelmoraError refused = op.call(*engine);
    // The one exception in the table: a refused GetArtworkTimes gives 11 where the other
    // operations give 17, and its log line is not checked. Wrapping the name in std::string makes
    // this a comparison of text; two const char pointers would be compared by address.
    if (std::string(op.name) == "GetArtworkTimes") {
      EXPECT_EQ(refused, 11) << "an artwork-time refusal reads as an invalid argument";
    } else {
      EXPECT_EQ(refused, 17);
      // The capture also covers the accepted call just before, so a count of exactly one shows
      // that the refusal alone logged the line.
      EXPECT_EQ(log.Count(std::string("->") + op.name + ": returned status 2: ERROR: Command failed"), 1u);
    }
  }
  // The unexpected answers: an answer of the expected command with a shape
  // the operation cannot take.
  struct Bad {
    const char* name;
    uint32_t lingo;
    uint32_t command;
    // Most of these miss the expected size by a little: two version bytes of three, seven mask
    // bytes of eight, eight play-status bytes of nine, or two mode bytes where one is expected.
    // The 15 bytes for GetArtworkFormats are two records of seven bytes and one left over. The
    // others are empty.
    IAP1Answer answer;
    std::function<VelmoraError(DaxIAP1&)> call;
  } bad[] = {
      {"RequestIpodName", 0x00, 0x07, Gen(0x08, {}), [&](DaxIAP1& e) { return e.RequestIpodName(&text); }},
      {"RequestIpodSoftwareVersion", 0x00, 0x09, Gen(0x0A, {7, 1}),
       [&](DaxIAP1& e) { return e.RequestIpodSoftwareVersion(version); }},
      {"GetSupportedEventNotification", 0x00, 0x4F, Gen(0x51, {0, 0, 0, 0, 0, 0, 4}),
       [&](DaxIAP1& e) { return e.GetSupportedEventNotification(&mask64); }},
      {"RequestExtendedInterfaceMode", 0x00, 0x03, Gen(0x04, {1, 0}),
       [&](DaxIAP1& e) { return e.RequestExtendedInterfaceMode(); }},
      {"GetPlayStatus", 0x04, 0x001C, DeviceInfoExt(0x001D, {0, 0, 0, 0, 0, 0, 0, 5}),
       [&](DaxIAP1& e) { return e.GetPlayStatus(&status); }},
      {"GetRepeat", 0x04, 0x002F, DeviceInfoExt(0x0030, {}), [&](DaxIAP1& e) { return e.GetRepeat(&byte); }},
      {"GetShuffle", 0x04, 0x002C, DeviceInfoExt(0x002D, {}), [&](DaxIAP1& e) { return e.GetShuffle(&byte); }},
      {"GetArtworkFormats", 0x04, 0x000E, DeviceInfoExt(0x000F, Bytes(15, 0)),
       [&](DaxIAP1& e) { return e.GetArtworkFormats(&formats); }},
  };
  for (Bad& b : bad) {
    SCOPED_TRACE(b.name);
    LogCapture log;
    byte = 0x55;
    Script(b.lingo, b.command, {b.answer});
    EXPECT_EQ(b.call(*engine), 10);
    EXPECT_EQ(log.Count(std::string("->") + b.name + ": unknown response received from device"), 1u);
  }
  EXPECT_EQ(byte, 0x55) << "an empty ReturnShuffle leaves the output as it was";

  // With the media engine disabled, the marked operations answer at once.
  transport.Abort();
  // The test takes the rig down by hand, engine before transport, and clears transport_made to
  // match, so that Start can be called again in the same test. The configuration flag has to be in
  // the pool before that second Start.
  engine->Delete();
  transport.Delete();
  transport_made = false;
  pool->AddUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, 0x1);
  ASSERT_EQ(Start(), DAX_OK);
  // Counted after Start, so that anything sent while coming up is not held against the operations
  // below.
  size_t sent = wire->Sent().size();
  for (Op& op : ops) {
    SCOPED_TRACE(op.name);
    if (op.media_engine) {
      EXPECT_EQ(op.call(*engine), 13);
    }
  }
  EXPECT_EQ(wire->Sent().size(), sent) << "nothing sent";
  // These two are not in the table, but they are refused with the same 13.
  EXPECT_EQ(engine->SetPlayStatusChangeNotification(1), 13);
  EXPECT_EQ(engine->UpdateMediaType(), 13);
  uint8_t speed = 9;
  // Still succeeds with the media engine disabled, since the speed comes from the stored play
  // status and needs no command.
  EXPECT_EQ(engine->GetAudiobookSpeed(&speed, nullptr), DAX_OK);
}

TEST_F(DaxIAP1DeviceInfoTest, AcceptedAnswersDecode) {
  ASSERT_EQ(Start(), DAX_OK);
  DaxString name;
  Script(0x00, 0x07, {Gen(0x08, {'D', 'e', 's', 'k', ' ', 'i', 'P', 'o', 'd'})});
  ASSERT_EQ(engine->RequestIpodName(&name), DAX_OK);
  EXPECT_STREQ(name.c_str(), "Desk iPod");

  uint8_t version[3] = {};
  Script(0x00, 0x09, {Gen(0x0A, {7, 1, 2})});
  ASSERT_EQ(engine->RequestIpodSoftwareVersion(version), DAX_OK);
  EXPECT_EQ(Bytes(version, version + 3), (Bytes{7, 1, 2}));

  uint64_t mask = 0;
  // The mask is eight bytes, most significant first. The 1 in the fourth byte is bit 32, so a
  // decoder that kept only 32 bits would return 0x804 and fail here.
  Script(0x00, 0x4F, {Gen(0x51, {0, 0, 0, 1, 0, 0, 0x08, 0x04})});
  ASSERT_EQ(engine->GetSupportedEventNotification(&mask), DAX_OK);
  EXPECT_EQ(mask, 0x100000804ull);
  // The call also stores the mask in the engine, besides handing it to the caller.
  EXPECT_EQ(engine->SupportedEventNotifications(), 0x100000804ull);

  struct State {
    uint8_t wire;
    uint32_t state;
  } states[] = {{1, kDaxIAPPlayPlaying}, {2, kDaxIAPPlayPaused}, {0, kDaxIAPPlayStopped}, {0xFF, kDaxIAPPlayStopped}};
  for (const State& s : states) {
    DaxIAPPlayStatus status{};
    // A starting value that shows up if the call leaves the state unwritten.
    status.state = 77;
    // Four bytes of length, four of position, one of state: 0x1000 is 4096 ms and 0x0100 is 256
    // ms. The state byte 0xFF must read as stopped, like 0.
    Script(0x04, 0x001C, {DeviceInfoExt(0x001D, {0, 0, 0x10, 0, 0, 0, 0x01, 0, s.wire})});
    ASSERT_EQ(engine->GetPlayStatus(&status), DAX_OK);
    EXPECT_EQ(status.track_length_ms, 4096u);
    EXPECT_EQ(status.position_ms, 256u);
    EXPECT_EQ(status.state, s.state) << int(s.wire);
  }

  DaxArray<IAP1ArtworkFormat> formats;
  // Two records of seven bytes: format id in two, pixel format in one, width and height in two
  // each. The second reads as id 0x1234, pixel format 3, width 0x0100 = 256 and height 0x0080 =
  // 128.
  Script(0x04, 0x000E, {DeviceInfoExt(0x000F, {0, 1, 2, 0, 8, 0, 9, 0x12, 0x34, 3, 1, 0, 0, 0x80})});
  ASSERT_EQ(engine->GetArtworkFormats(&formats), DAX_OK);
  ASSERT_EQ(formats.length(), 2u);
  EXPECT_EQ(formats[1].format_id, 0x1234);
  EXPECT_EQ(formats[1].pixel_format, 3);
  EXPECT_EQ(formats[1].width, 256);
  EXPECT_EQ(formats[1].height, 128);
  EXPECT_EQ(formats[0].width, 8);

  struct Mode {
    uint8_t answer;
    // The result runs opposite to the answer byte: 0x00 gives 1, and 0x01 gives 0, which is
    // success.
    VelmoraError result;
  } modes[] = {{0x00, 1}, {0x01, 0}};
  for (const Mode& m : modes) {
    Script(0x00, 0x03, {Gen(0x04, {m.answer})});
    EXPECT_EQ(engine->RequestExtendedInterfaceMode(), m.result);
  }
}

// Status 4 is the refusal the engine works around, by a default value or a simpler request; status
// 2 is reported as 17 without a retry.
TEST_F(DaxIAP1DeviceInfoTest, NotificationFallbacks) {
  ASSERT_EQ(Start(), DAX_OK);
  LogCapture log;
  // Starts at 7 so that the fallback value 4 can only have come from the call.
  uint64_t mask = 7;
  Script(0x00, 0x4F, {IAP1Ack(0x00, 0x4F, 4)});
  EXPECT_EQ(engine->GetSupportedEventNotification(&mask), DAX_OK);
  EXPECT_EQ(mask, 4u);
  Script(0x00, 0x4F, {IAP1Ack(0x00, 0x4F, 2)});
  EXPECT_EQ(engine->GetSupportedEventNotification(&mask), 17);
  EXPECT_EQ(engine->SupportedEventNotifications(), 4u) << "the stored mask stays";

  Script(0x00, 0x49, {IAP1Ack(0x00, 0x49, 4)});
  EXPECT_EQ(engine->SetEventNotification(0x804), DAX_OK);
  // The mask goes out as eight bytes, most significant first, even when it fits in two.
  EXPECT_EQ(PayloadsOf(0x00, 0x49).back(), (Bytes{0, 0, 0, 0, 0, 0, 0x08, 0x04}));

  // Four bytes refused: one byte from then on, for every later call.
  Script(0x04, 0x0026, {IAP1Ack(0x04, 0x0026, 4), IAP1Ack(0x04, 0x0026, 0), IAP1Ack(0x04, 0x0026, 0),
                        IAP1Ack(0x04, 0x0026, 4)});
  // This single call uses up the first two scripted answers: the four-byte request is refused, and
  // the one-byte retry is accepted.
  EXPECT_EQ(engine->SetPlayStatusChangeNotification(0x1B0F), DAX_OK);
  EXPECT_TRUE(engine->OneByteNotificationMode());
  EXPECT_EQ(engine->SetPlayStatusChangeNotification(0), DAX_OK);
  EXPECT_EQ(engine->SetPlayStatusChangeNotification(0x2), 17) << "a second refusal";
  // The one-byte form carries only on or off: 0x1B0F and 0x2 both become 1, and 0 stays 0. There
  // is no further form to fall back to, so status 4 on the last request is an error.
  EXPECT_EQ(PayloadsOf(0x04, 0x0026), (std::vector<Bytes>{{0, 0, 0x1B, 0x0F}, {1}, {0}, {1}}));

  Script(0x03, 0x08, {IAP1Ack(0x03, 0x08, 4), IAP1Ack(0x03, 0x08, 4), IAP1Ack(0x03, 0x08, 4)});
  // Each refusal drops one event bit and tries again: 0x50010 loses bit 18 to become 0x10010, then
  // bit 4 to become 0x10000. The third refusal ends the attempts with 17.
  EXPECT_EQ(engine->SetRemoteEventNotification(0x50010), 17);
  EXPECT_EQ(PayloadsOf(0x03, 0x08),
            (std::vector<Bytes>{{0, 0x05, 0x00, 0x10}, {0, 0x01, 0x00, 0x10}, {0, 0x01, 0x00, 0x00}}));
  Script(0x03, 0x08, {IAP1Ack(0x03, 0x08, 4), IAP1Ack(0x03, 0x08, 0)});
  EXPECT_EQ(engine->SetRemoteEventNotification(0x20001), DAX_OK);
  // Here one step is enough: 0x20001 without bit 17 is 0x1, which the device accepts.
  EXPECT_EQ(PayloadsOf(0x03, 0x08).back(), (Bytes{0, 0, 0, 1}));
}

TEST_F(DaxIAP1DeviceInfoTest, UIModeAndExtendedInterface) {
  ASSERT_EQ(Start(), DAX_OK);
  LogCapture log;
  Script(0x00, 0x37, {IAP1Ack(0x00, 0x37, 0x10)});
  // Status 0x10 has its own result, 161, and two log lines that point the user to a USB interface
  // held by another driver.
  EXPECT_EQ(engine->SetUIMode(1), 161);
  EXPECT_EQ(log.Count("SetUIMode: error switching to extended interface mode!"), 1u);
  EXPECT_EQ(log.Count("please make sure the MSD interface of this USB device is not claimed by any driver!"), 1u);
  Script(0x00, 0x37, {IAP1Ack(0x00, 0x37, 4)});
  Script(0x00, 0x05, {IAP1Ack(0x00, 0x05, 0)});
  EXPECT_EQ(engine->SetUIMode(1), DAX_OK);
  EXPECT_EQ(PayloadsOf(0x00, 0x05).size(), 1u) << "mode 1 refused: EnterExtendedInterfaceMode";
  Script(0x00, 0x37, {IAP1Ack(0x00, 0x37, 4)});
  EXPECT_EQ(engine->SetUIMode(2), 17);
  // Still one from the call before: mode 2 has no replacement command, so its refusal goes back to
  // the caller.
  EXPECT_EQ(PayloadsOf(0x00, 0x05).size(), 1u);
}

TEST_F(DaxIAP1DeviceInfoTest, DatabaseInformationTypeByType) {
  // Lingo options come from identification; without option bit 1 and at
  // the versions up to 1.12 the command does not exist.
  ASSERT_EQ(Start(), DAX_OK);
  IAP1DBiTunesInfo info{};
  EXPECT_EQ(engine->GetDBiTunesInfo(&info), 16);
  // The 16 is the engine's own decision, taken without asking the device.
  EXPECT_TRUE(PayloadsOf(0x04, 0x003C).empty());
}

TEST_F(DaxIAP1DeviceInfoTest, ArtworkTimes) {
  ASSERT_EQ(Start(), DAX_OK);
  DaxArray<uint32_t> times;
  Script(0x04, 0x004C, {DeviceInfoExt(0x004D, {0, 0, 1, 0, 0, 0, 2, 0})});
  ASSERT_EQ(engine->GetArtworkTimes(2, 5, 0x0102, 0, 2, &times), DAX_OK);
  ASSERT_EQ(times.length(), 2u);
  EXPECT_EQ(times[0], 256u);
  EXPECT_EQ(times[1], 512u);
  // The request is the selector byte 2, the index 5 in four bytes, the format 0x0102 in two, then
  // start 0 and count 2 in two bytes each.
  EXPECT_EQ(PayloadsOf(0x04, 0x004C).back(), (Bytes{2, 0, 0, 0, 5, 1, 2, 0, 0, 0, 2}));
  Script(0x04, 0x004C, {DeviceInfoExt(0x004D, {0, 0, 1, 0, 0, 0})});
  // Times are four bytes each, so six bytes hold one and a half; that gives 152, not a shortened
  // list.
  EXPECT_EQ(engine->GetArtworkTimes(2, 5, 0x0102, 0, 2, &times), 152);
  Script(0x04, 0x004C, {DeviceInfoExt(0x004D, {})});
  // The overload with a 64-bit identifier sends selector 0 and eight identifier bytes in place of
  // the four-byte index. An empty answer is a valid result with no times.
  ASSERT_EQ(engine->GetArtworkTimes(0x0102030405060708ull, 1, 0, 1, &times), DAX_OK);
  EXPECT_EQ(times.length(), 0u);
  EXPECT_EQ(PayloadsOf(0x04, 0x004C).back(), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 0, 0, 1}));
  Script(0x04, 0x004C, {IAP1Ack(0x04, 0x004C, 0)});
  // An acknowledgement with status 0 is still a failure here, because it carries no times.
  EXPECT_EQ(engine->GetArtworkTimes(2, 5, 1, 0, 1, &times), 17);
  size_t sent = wire->Sent().size();
  // Selector 1 is rejected as an invalid argument before anything is sent.
  EXPECT_EQ(engine->GetArtworkTimes(1, 5, 1, 0, 1, &times), 11);
  EXPECT_EQ(wire->Sent().size(), sent);
}

TEST_F(DaxIAP1DeviceInfoTest, AudiobookSpeedFromTheCache) {
  ASSERT_EQ(Start(), DAX_OK);
  struct Row {
    uint16_t permille;
    uint8_t speed;
  } rows[] = {{0, 0} /* none reported yet: normal */, {500, 1}, {1000, 0}, {2000, 2}};
  for (const Row& r : rows) {
    // Changes a copy of the current status and stores it back, so that only the speed differs
    // between rows.
    DaxIAPPlayStatus status = engine->PlayStatus();
    status.audiobook_speed = r.permille;
    engine->UpdatePlayStatus(status, false);
    uint8_t speed = 9;
    EXPECT_EQ(engine->GetAudiobookSpeed(&speed, nullptr), DAX_OK);
    EXPECT_EQ(speed, r.speed);
  }
  // All rows were answered from the stored status, without a command to the device.
  EXPECT_TRUE(wire->Sent().empty());
}

TEST_F(DaxIAP1DeviceInfoTest, UpdateMediaTypeReadsStatusCountAndIndex) {
  ASSERT_EQ(Start(), DAX_OK);
  Script(0x04, 0x001C, {DeviceInfoExt(0x001D, {0, 0, 0x10, 0, 0, 0, 0, 5, 1})});
  Script(0x04, 0x0035, {DeviceInfoExt(0x0036, {0, 0, 0, 9})});
  Script(0x04, 0x001E, {DeviceInfoExt(0x001F, {0, 0, 0, 3})});
  ASSERT_EQ(engine->UpdateMediaType(), DAX_OK);
  DaxIAPPlayStatus status = engine->PlayStatus();
  EXPECT_EQ(status.state, kDaxIAPPlayPlaying);
  EXPECT_EQ(status.now_playing_count, 9u);
  EXPECT_EQ(status.now_playing_index, 3);
  // Three answers were read, but they led to one forced update.
  EXPECT_EQ(engine->forced_updates, 1);
  // Stopped: neither count nor index is asked.
  Script(0x04, 0x001C, {DeviceInfoExt(0x001D, {0, 0, 0, 0, 0, 0, 0, 0, 0})});
  ASSERT_EQ(engine->UpdateMediaType(), DAX_OK);
  // Both counts still stand at one from the first, playing update.
  EXPECT_EQ(PayloadsOf(0x04, 0x0035).size(), 1u);
  EXPECT_EQ(PayloadsOf(0x04, 0x001E).size(), 1u);
  Script(0x04, 0x001C, {IAP1Ack(0x04, 0x001C, 2)});
  // A refused play status ends the update, and its error reaches the caller.
  EXPECT_EQ(engine->UpdateMediaType(), 17);
}

}  // namespace iap1_device_info_test_local

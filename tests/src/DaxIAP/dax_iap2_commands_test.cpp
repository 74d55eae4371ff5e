// The engine's playback, media-library and HID commands on an engine
// linked to a scripted device: every command's message exactly as the
// device takes it, sent or refused by the rules of its parameters, and
// the payload bound of PlayTracks against the device's packet length.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DaxIAP2.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

// Writes the low `bytes` bytes of value with the most significant first, so
// CommandsTestBig(0x1234, 2) gives 0x12, 0x34, and 5 in four bytes gives 0, 0, 0, 5. Bits above
// that width are dropped. The shift has to stay signed, because the loop ends when it falls below
// zero.
Bytes CommandsTestBig(uint64_t value, int bytes) {
  Bytes out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  return out;
}
// Text parameters are expected with their terminating zero, so "LIB" takes four bytes.
Bytes CommandsTestText(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

/// An engine whose device answers the SYN with a maximum packet length
/// of 1000.
struct CommandsRig : Iap2EngineRig {
  // The answer is installed before Create(), so that it is in place by the time the engine
  // proposes its link parameters.
  CommandsRig() {
    device.syn_answer = [](const Bytes& proposal, int) {
      Bytes answer = proposal;
      // Bytes 2 and 3 carry the packet length with the high byte first: 1000 is 0x03E8, so they
      // become 0x03 and 0xE8. The rest of the proposal is echoed unchanged.
      answer[2] = 1000 >> 8;
      answer[3] = 1000 & 0xFF;
      return answer;
    };
    created = Create();
  }
  // Create()'s result is kept because a constructor can't use ASSERT_*; each test asserts it
  // before going on.
  VelmoraError created;
};

TEST(Iap2CommandsTest, EachCommandsMessage) {
  // These groups hold parameters with an id but no data. `none` stays empty, which is what makes
  // the second StartMediaLibraryUpdates case leave out parameter 7.
  DaxIAP2Message::Group items, playlists, none;
  items.AddParam(0, nullptr, 0);
  items.AddParam(1, nullptr, 0);
  playlists.AddParam(0, nullptr, 0);
  DaxIAP2Message::Group content;
  content.AddParam(2, nullptr, 0);
  // Turns a group into the bytes expected as a parameter's payload. The buffer is sized by
  // WireLength() before WriteTo() fills it, and an empty group skips the write since data() of an
  // empty vector may be null.
  auto group = [](const DaxIAP2Message::Group& g) {
    Bytes out(g.WireLength());
    if (!out.empty()) g.WriteTo(out.data());
    return out;
  };
  // Result and sending are separate columns because DAX_OK doesn't imply a message: PlayTrack kind
  // 6 succeeds and sends nothing. Where `sends` is false, the id and params are not looked at.
  const struct {
    const char* name;
    // Some of these lambdas capture the groups above by reference, so the groups must outlive the
    // loop that makes the calls.
    std::function<VelmoraError(DaxIAP2&)> call;
    VelmoraError result;
    bool sends;
    uint16_t id;
    std::vector<Iap2Param> params;
  } kCases[] = {
      {"StartMediaLibraryInformation", [](DaxIAP2& e) { return e.StartMediaLibraryInformation(); }, DAX_OK, true,
       0x4C00, {}},
      {"StopMediaLibraryInformation", [](DaxIAP2& e) { return e.StopMediaLibraryInformation(); }, DAX_OK, true, 0x4C02,
       {}},
      {"StartMediaLibraryUpdates with a revision and content properties",
       [&](DaxIAP2& e) { return e.StartMediaLibraryUpdates("LIB", "12", items, playlists, content); },
       DAX_OK,
       true,
       0x4C03,
       {{0, CommandsTestText("LIB")},
        {1, CommandsTestText("12")},
        {2, group(items)},
        {3, group(playlists)},
        {4, {}},
        {5, {}},
        {6, {}},
        {7, group(content)}}},
      {"StartMediaLibraryUpdates without revision nor content properties",
       [&](DaxIAP2& e) { return e.StartMediaLibraryUpdates("LIB", nullptr, items, playlists, none); },
       DAX_OK,
       true,
       0x4C03,
       {{0, CommandsTestText("LIB")}, {2, group(items)}, {3, group(playlists)}, {4, {}}, {5, {}}, {6, {}}}},
      {"StopMediaLibraryUpdates", [](DaxIAP2& e) { return e.StopMediaLibraryUpdates("LIB", true); }, DAX_OK, true,
       0x4C05, {{0, CommandsTestText("LIB")}}},
      {"PlayMediaLibraryCurrentSelection", [](DaxIAP2& e) { return e.PlayMediaLibraryCurrentSelection("LIB"); },
       DAX_OK, true, 0x4C06, {{0, CommandsTestText("LIB")}}},
      {"PlayMediaLibrarySpecial, all songs",
       [](DaxIAP2& e) { return e.PlayMediaLibrarySpecial("LIB", 1, 0); },
       DAX_OK,
       true,
       0x4C09,
       {{0, CommandsTestText("LIB")}, {1, {}}}},
      {"PlayMediaLibrarySpecial, a radio station",
       [](DaxIAP2& e) { return e.PlayMediaLibrarySpecial("LIB", 0, 0x55); },
       DAX_OK,
       true,
       0x4C09,
       {{0, CommandsTestText("LIB")}, {2, CommandsTestBig(0x55, 8)}}},
      {"PlayMediaLibraryCollection without start index nor item",
       [](DaxIAP2& e) { return e.PlayMediaLibraryCollection("LIB", 0x77, 3, 0xFFFFFFFFu, 0); },
       DAX_OK,
       true,
       0x4C08,
       {{0, CommandsTestBig(0x77, 8)}, {1, {3}}, {3, CommandsTestText("LIB")}}},
      {"PlayMediaLibraryCollection with both",
       [](DaxIAP2& e) { return e.PlayMediaLibraryCollection("LIB", 0x77, 3, 5, 0x99); },
       DAX_OK,
       true,
       0x4C08,
       {{0, CommandsTestBig(0x77, 8)},
        {1, {3}},
        {2, CommandsTestBig(5, 4)},
        {3, CommandsTestText("LIB")},
        {4, CommandsTestBig(0x99, 8)}}},
      {"PlayTrack kind 2: one item",
       [](DaxIAP2& e) { return e.PlayTrack(0x42, 2, "LIB", 0, 0, 0); },
       DAX_OK,
       true,
       0x4C07,
       {{0, CommandsTestBig(0x42, 8)}, {1, CommandsTestBig(0, 4)}, {2, CommandsTestText("LIB")}}},
      {"PlayTrack kind 4: a collection",
       [](DaxIAP2& e) { return e.PlayTrack(0x42, 4, "LIB", 2, 9, 0x99); },
       DAX_OK,
       true,
       0x4C08,
       {{0, CommandsTestBig(0x42, 8)}, {1, {2}}, {3, CommandsTestText("LIB")}}},
      {"PlayTrack kind 7, type 0: index and item",
       [](DaxIAP2& e) { return e.PlayTrack(0x42, 7, "LIB", 0, 9, 0x99); },
       DAX_OK,
       true,
       0x4C08,
       {{0, CommandsTestBig(0x42, 8)},
        {1, {0}},
        {2, CommandsTestBig(9, 4)},
        {3, CommandsTestText("LIB")},
        {4, CommandsTestBig(0x99, 8)}}},
      {"PlayTrack kind 7, type 1: the item only",
       [](DaxIAP2& e) { return e.PlayTrack(0x42, 7, "LIB", 1, 9, 0x99); },
       DAX_OK,
       true,
       0x4C08,
       {{0, CommandsTestBig(0x42, 8)}, {1, {1}}, {3, CommandsTestText("LIB")}, {4, CommandsTestBig(0x99, 8)}}},
      {"PlayTrack kind 6: nothing", [](DaxIAP2& e) { return e.PlayTrack(0x42, 6, "LIB", 0, 0, 0); }, DAX_OK, false,
       0, {}},
      {"PlayTrack kind 0: refused", [](DaxIAP2& e) { return e.PlayTrack(0x42, 0, "LIB", 0, 0, 0); },
       DAXERR_INVALID_ARG, false, 0, {}},
      {"StartHID without country code",
       [](DaxIAP2& e) {
         const uint8_t descriptor[] = {5, 1};
         // The low byte of 0x2100 is zero, so parameter 3 is expected to be absent although the
         // high byte is 0x21. The next case passes 0x2101 and expects parameter 3 to be 0x21.
         return e.StartHID(3, 0x1234, 0x5678, 0x2100, descriptor, sizeof descriptor);
       },
       DAX_OK,
       true,
       0x6800,
       {{0, CommandsTestBig(3, 2)}, {1, CommandsTestBig(0x1234, 2)}, {2, CommandsTestBig(0x5678, 2)}, {4, {5, 1}}}},
      {"StartHID with country code 0x21 and no descriptor",
       [](DaxIAP2& e) { return e.StartHID(3, 1, 2, 0x2101, nullptr, 0); },
       DAX_OK,
       true,
       0x6800,
       {{0, CommandsTestBig(3, 2)}, {1, CommandsTestBig(1, 2)}, {2, CommandsTestBig(2, 2)}, {3, {0x21}}, {4, {}}}},
      {"StopHID", [](DaxIAP2& e) { return e.StopHID(3); }, DAX_OK, true, 0x6803, {{0, CommandsTestBig(3, 2)}}},
  };
  // All cases share one engine and one device, so their messages pile up in table order.
  CommandsRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  // Index of the next message to check. It starts at the current size, so messages already
  // received while linking are not taken for a command's.
  size_t taken = rig.Control().size();
  for (const auto& c : kCases) {
    EXPECT_EQ(c.call(rig.engine), c.result) << c.name;
    if (c.sends) {
      // This has to be an ASSERT: without the message, the index `taken` below would lie past the
      // end.
      ASSERT_TRUE(rig.WaitControl(taken + 1)) << c.name;
      // Comparing whole messages catches extra, lacking or reordered parameters. A stray message
      // from an earlier case that should send nothing would also turn up at this index and fail
      // the comparison.
      EXPECT_EQ(rig.Control()[taken], Iap2ControlMessage(c.id, c.params)) << c.name;
      ++taken;
    }
  }
  // Nothing else reached the device.
  EXPECT_EQ(rig.Control().size(), taken);
}

TEST(Iap2CommandsTest, PlayTracksFitsTheDevicesPacketLength) {
  // Declared before the rig, so it exists while the engine is created and is destroyed after it.
  LogCapture log;
  CommandsRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  // The sizes chosen below only make sense with this limit.
  ASSERT_EQ(rig.engine.GetPeerMaxPacketLength(), 1000u);
  // Item ids 1 to 200 laid end to end, eight bytes each with the high byte first, 1600 bytes in
  // all.
  Bytes ids;
  for (uint64_t i = 0; i < 200; ++i) {
    Bytes one = CommandsTestBig(i + 1, 8);
    ids.insert(ids.end(), one.begin(), one.end());
  }
  size_t before = rig.Control().size();
  // 3 + 1600 + 4 bytes do not fit 1000.
  EXPECT_EQ(rig.engine.PlayTracks(0, ids.data(), 200, "LIB"), DaxIAP2::kPayloadTooBig);
  EXPECT_EQ(log.Count("Payload for PlayMediaLibraryItems exceeds maximum payload for iAP2!"), 1u);
  // With a count of 100, just the first 800 bytes of the same buffer are used, which fits. The 7
  // should arrive as the four-byte parameter 1.
  EXPECT_EQ(rig.engine.PlayTracks(7, ids.data(), 100, "LIB"), DAX_OK);
  ASSERT_TRUE(rig.WaitControl(before + 1));
  // Exactly one new message also proves that the refused call sent nothing.
  EXPECT_EQ(rig.Control().size(), before + 1);
  EXPECT_EQ(rig.Control().back(),
            Iap2ControlMessage(0x4C07, {{0, Bytes(ids.begin(), ids.begin() + 800)},
                                        {1, CommandsTestBig(7, 4)},
                                        {2, CommandsTestText("LIB")}}));
  // A null revision is logged as such.
  DaxIAP2Message::Group empty;
  // Empty groups are accepted here too.
  EXPECT_EQ(rig.engine.StartMediaLibraryUpdates("LIB", nullptr, empty, empty, empty), DAX_OK);
  EXPECT_EQ(log.Count("->StartMediaLibraryUpdates(LIB, <NULL>, ...)"), 1u);
}

}  // namespace
}  // namespace dax_iap_test

// The engine's file-transfer routing on an engine linked to a scripted
// device that offers the file-transfer session (version 2): datagrams to
// their transfers, set-ups the device starts on its own, queued requests
// matched by playlist and library, and finished transfers to their
// consumers by file type, with what the accessory answers on the wire.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DaxIAP2.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxMetaNames.h"
#include "iap2_engine_rig.h"
#include "log_capture.h"

namespace dax_iap_test {
namespace {

Bytes RoutingBig(uint64_t value, int bytes) {
  Bytes out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  return out;
}
/// A version-2 set-up: size, type, and for playlist types the playlist's
/// identifier and the library's name.
Bytes RoutingSetup(uint8_t id, uint64_t size, uint16_t type, uint64_t uid = 0, const std::string& name = "") {
  Bytes out = {id, DaxIAP2FileTransfer::kSetup};
  Bytes more = RoutingBig(size, 8);
  out.insert(out.end(), more.begin(), more.end());
  more = RoutingBig(type, 2);
  out.insert(out.end(), more.begin(), more.end());
  if (type == 4 || type == 7) {
    more = RoutingBig(uid, 8);
    out.insert(out.end(), more.begin(), more.end());
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}
Bytes RoutingPiece(uint8_t id, uint8_t code, size_t size = 0) {
  Bytes out = {id, code};
  out.insert(out.end(), size, 0x5A);
  return out;
}

struct RoutingRig : Iap2EngineRig {
  RoutingRig() {
    pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x5001);
    created = Create();
  }
  VelmoraError Feed(const Bytes& datagram) { return engine.OnFileTransfer(datagram.data(), datagram.size()); }
  /// Arms a transfer as its requester does before the device's set-up.
  void Arm(uint8_t id, uint32_t type, uint64_t uid = 0) {
    DaxSharedRef<DaxIAP2FileTransfer> transfer;
    ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Make(&transfer), DAX_OK);
    if (type == DaxIAP2FileTransfer::kFileTypeCoverArt)
      ASSERT_EQ(transfer->Init_Coverart(id, uid, 1000, nullptr), DAX_OK);
    else if (type == DaxIAP2FileTransfer::kFileTypeAppIcon)
      ASSERT_EQ(transfer->Init_AppIcon(id, nullptr), DAX_OK);
    else
      ASSERT_EQ(transfer->Init_Playlist(id, type, uid, nullptr), DAX_OK);
    ASSERT_EQ(engine.AddFileTransfer(id, transfer), DAX_OK);
  }
  /// The identifiers the table holds.
  std::vector<int> Table() {
    std::vector<int> ids;
    for (int id = 0; id < 256; ++id)
      if (engine.FindFileTransfer(static_cast<uint8_t>(id), nullptr) == DAX_OK) ids.push_back(id);
    return ids;
  }
  /// The accessory's datagrams once n arrived (or after a short while).
  std::vector<Bytes> Sent(size_t n) {
    Eventually([&] { return device.Taken(2).size() >= n; });
    return device.Taken(2);
  }
  VelmoraError created;
};

TEST(Iap2FileTransferRoutingTest, DatagramsToTheirTransfersAndConsumers) {
  const Bytes kStart200 = {200, DaxIAP2FileTransfer::kStart}, kSuccess200 = {200, DaxIAP2FileTransfer::kSuccess};
  struct Case {
    const char* name;
    std::function<void(RoutingRig&)> before;
    std::vector<Bytes> datagrams;
    std::vector<VelmoraError> results;
    std::vector<int> table;          // identifiers left in the table
    std::vector<Bytes> sent;         // what the accessory answered
    std::vector<std::string> calls;  // the listener's calls
    std::vector<std::pair<std::string, size_t>> lines;
  };
  const Case kCases[] = {
      {"DATA for 150 without a transfer", nullptr, {RoutingPiece(150, 0x00, 4)}, {DAXERR_NOT_FOUND}, {}, {}, {},
       {{"cannot locate transfer with id = 150", 1}}},
      {"a 1-byte set-up without a transfer", nullptr, {{150}}, {DAXERR_NOT_FOUND}, {}, {}, {}, {}},
      {"a set-up of an unknown type: dropped with CANCEL",
       nullptr,
       {RoutingSetup(150, 4, 9)},
       {DAX_OK},
       {},
       {{150, DaxIAP2FileTransfer::kCancel}},
       {},
       {}},
      {"cover art armed first: START, SUCCESS, the consumer, and it stays",
       [](RoutingRig& r) { r.Arm(200, 2, 42); },
       {RoutingSetup(200, 4, 2), RoutingPiece(200, 0xC0, 4)},
       {DAX_OK, DAX_OK},
       {200},
       {kStart200, kSuccess200},
       {"OnNowPlayingCoverArt"},
       {}},
      {"two cover arts in a row: only the second stays",
       [](RoutingRig& r) {
         r.Arm(200, 2, 42);
         r.Arm(201, 2, 43);
       },
       {RoutingSetup(200, 4, 2), RoutingPiece(200, 0xC0, 4), RoutingSetup(201, 2, 2), RoutingPiece(201, 0xC0, 2)},
       {DAX_OK, DAX_OK, DAX_OK, DAX_OK},
       {201},
       {kStart200, kSuccess200, {201, 1}, {201, 5}},
       {"OnNowPlayingCoverArt", "OnNowPlayingCoverArt"},
       {}},
      {"a playback queue set up by the device starts at once and reaches the device",
       nullptr,
       {RoutingSetup(160, 3, 3), RoutingPiece(160, 0xC0, 3)},
       {DAX_OK, DAX_OK},
       {},
       {{160, 1}, {160, 5}},
       {"OnNowPlayingPlaylist"},
       {}},
      {"a cancelled contained-items transfer still reaches its playlist",
       [](RoutingRig& r) { r.Arm(150, 4, 7); },
       {RoutingSetup(150, 16, 4, 7, "Lib"), RoutingPiece(150, 0x80, 8), RoutingPiece(150, 0x02)},
       {DAX_OK, DAX_OK, DAX_OK},
       {},
       {{150, 1}},
       {},
       {{"OnPlaylistTransferComplete(150)", 1}}},
      {"a finished contained-items transfer below 127 is refused and dropped",
       [](RoutingRig& r) { r.Arm(100, 4, 7); },
       {RoutingSetup(100, 8, 4, 7, "Lib"), RoutingPiece(100, 0xC0, 8)},
       {DAX_OK, DAX_OK},
       {},
       {{100, 1}, {100, 5}},
       {},
       {{"OnPlaylistTransferComplete(100)", 1}, {"Could not associate", 0}}},
      {"a finished content transfer with identifier 100 is stored nowhere",
       [](RoutingRig& r) { r.Arm(100, 7, 7); },
       {RoutingSetup(100, 4, 7, 7, "Lib"), RoutingPiece(100, 0xC0, 4)},
       {DAX_OK, DAX_OK},
       {},
       {{100, 1}, {100, 5}},
       {},
       {{"OnPlaylistContentTransferComplete", 0}}},
      {"a finished content transfer above 126 goes to the library",
       [](RoutingRig& r) { r.Arm(150, 7, 7); },
       {RoutingSetup(150, 4, 7, 7, "Lib"), RoutingPiece(150, 0xC0, 4)},
       {DAX_OK, DAX_OK},
       {},
       {{150, 1}, {150, 5}},
       {},
       {{"OnPlaylistContentTransferComplete(150)", 1}}},
      {"an app icon goes to app discovery",
       [](RoutingRig& r) { r.Arm(170, 8); },
       {RoutingSetup(170, 2, 8), RoutingPiece(170, 0xC0, 2)},
       {DAX_OK, DAX_OK},
       {},
       {{170, 1}, {170, 5}},
       {},
       {{"OnAppIconTransferComplete(170)", 1}}},
      {"a piece the transfer refuses drops it",
       [](RoutingRig& r) { r.Arm(200, 2, 42); },
       {RoutingSetup(200, 4, 2), RoutingPiece(200, 0xC0, 5)},
       {DAX_OK, DAX_OK},
       {},
       {kStart200, {200, DaxIAP2FileTransfer::kCancel}},
       {},
       {}},
  };
  for (const Case& c : kCases) {
    LogCapture log;
    RoutingRig rig;
    ASSERT_EQ(rig.created, DAX_OK) << c.name;
    if (c.before) c.before(rig);
    std::vector<VelmoraError> results;
    for (const Bytes& d : c.datagrams) results.push_back(rig.Feed(d));
    EXPECT_EQ(results, c.results) << c.name;
    EXPECT_EQ(rig.Table(), c.table) << c.name;
    EXPECT_EQ(rig.Sent(c.sent.size()), c.sent) << c.name;
    std::vector<std::string> calls;
    for (const std::string& call : rig.listener.Calls())
      if (call.compare(0, 12, "OnNowPlaying") == 0) calls.push_back(call);
    EXPECT_EQ(calls, c.calls) << c.name;
    for (const auto& line : c.lines) EXPECT_EQ(log.Count(line.first), line.second) << c.name << ": " << line.first;
  }
}

TEST(Iap2FileTransferRoutingTest, AFinishedCoverArtKeepsNoBytesAndClearsAbandonedSetUps) {
  RoutingRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.Arm(200, 2, 42);
  ASSERT_EQ(rig.Feed(RoutingSetup(200, 4, 2)), DAX_OK);
  // An identifier the device set up but nobody asked for, and one a
  // requester forgot (idle, no type).
  ASSERT_EQ(rig.Feed(RoutingSetup(210, 4, 2)), DAX_OK);
  DaxSharedRef<DaxIAP2FileTransfer> idle;
  ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Make(&idle), DAX_OK);
  ASSERT_EQ(rig.engine.AddFileTransfer(220, idle), DAX_OK);
  ASSERT_EQ(rig.Feed(RoutingPiece(200, 0xC0, 4)), DAX_OK);
  EXPECT_EQ(rig.Table(), (std::vector<int>{200, 210}));
  DaxSharedRef<DaxIAP2FileTransfer> done;
  ASSERT_EQ(rig.engine.FindFileTransfer(200, &done), DAX_OK);
  EXPECT_EQ(done->State(), DaxIAP2FileTransfer::kStateSuccessSent);
  EXPECT_EQ(done->GetLength(), 0u);
  EXPECT_EQ(done->Capacity(), 0u);
}

// A version-2 set-up of a playlist's content names the playlist and the
// library: the request queued for exactly those gets its identifier and
// the transfer starts; another library's request stays queued.
TEST(Iap2FileTransferRoutingTest, AContentSetUpFindsTheQueuedRequestByPlaylistAndLibrary) {
  RoutingRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  DaxSharedRef<DaxIAP2FileTransfer> other, wanted;
  ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Make(&other, "Other", 0x1234), DAX_OK);
  ASSERT_EQ(DaxSharedRef<DaxIAP2FileTransfer>::Make(&wanted, "Lib", 0x1234), DAX_OK);
  ASSERT_EQ(rig.engine.QueueFileTransfer(other), DAX_OK);
  ASSERT_EQ(rig.engine.QueueFileTransfer(wanted), DAX_OK);
  ASSERT_EQ(rig.Feed(RoutingSetup(180, 4, 7, 0x1234, "Lib")), DAX_OK);
  EXPECT_EQ(rig.engine.QueuedFileTransfers(), 1u);
  EXPECT_EQ(rig.Sent(1), (std::vector<Bytes>{{180, DaxIAP2FileTransfer::kStart}}));
  DaxSharedRef<DaxIAP2FileTransfer> started;
  ASSERT_EQ(rig.engine.FindFileTransfer(180, &started), DAX_OK);
  EXPECT_EQ(started->State(), DaxIAP2FileTransfer::kStateStarted);
  // A set-up for a playlist nobody asked for waits in state 2.
  ASSERT_EQ(rig.Feed(RoutingSetup(181, 4, 7, 0x9999, "Lib")), DAX_OK);
  EXPECT_EQ(rig.engine.QueuedFileTransfers(), 1u);
  ASSERT_EQ(rig.engine.FindFileTransfer(181, &started), DAX_OK);
  EXPECT_EQ(started->State(), DaxIAP2FileTransfer::kStateSetupReceived);
}

// Through the link: a cover art set up and sent by the device on the
// file-transfer session reaches the device object, and the accessory
// answers START and SUCCESS; a datagram shorter than 2 bytes is refused
// before the routing.
TEST(Iap2FileTransferRoutingTest, TheLinksFileTransferSessionIsRouted) {
  LogCapture log;
  RoutingRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  rig.device.SendData(2, {150});
  rig.device.SendData(2, RoutingSetup(160, 3, 3));
  rig.device.SendData(2, RoutingPiece(160, 0xC0, 3));
  ASSERT_TRUE(rig.listener.WaitFor("OnNowPlayingPlaylist"));
  EXPECT_EQ(rig.Sent(2), (std::vector<Bytes>{{160, 1}, {160, 5}}));
  EXPECT_EQ(log.Count("OnFileTransfer() - [150]"), 0u);
  EXPECT_EQ(log.Count("OnFileTransfer() - [160][SETUP] -> 12 bytes"), 1u);
}

}  // namespace
}  // namespace dax_iap_test

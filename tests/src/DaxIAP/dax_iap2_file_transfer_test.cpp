// One file transfer's state machine on a real link to a scripted device,
// which records the datagrams the accessory answers with: the order of
// SETUP and the owner's Init calls, sizes and order of the pieces, the
// codes a device must not send, the limit on the announced size, and the
// buffer reserved once at the announced size.

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DaxIAP2FileTransfer.h"
#include "allocation_counter.h"
#include "eventually.h"
#include "iap2_link_rig.h"

namespace dax_iap_test {
namespace {

const DaxIAP2LinkParams kFileTransferTestLink = {1, 5, 65535, 100, 22, 3, 3};

// Builds a set-up for transfer 7: identifier, code, eight size bytes with the highest first, then
// the type and any extra bytes. Size 4 with type 2 gives 12 bytes. A negative type leaves the type
// out and gives the 10-byte form that the version 1 case feeds.
Bytes SetupDatagram(uint64_t size, int type = -1, const Bytes& extra = {}) {
  Bytes out = {7, DaxIAP2FileTransfer::kSetup};
  // The top byte goes first: 0x100000000 becomes 0, 0, 0, 1, 0, 0, 0, 0, so a reader that kept
  // only the low 32 bits would see a size of 0.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
  if (type >= 0) out.insert(out.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)});
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}
// The size counts the payload only; the identifier and the code add two bytes in front of it.
Bytes Piece(uint8_t code, size_t size, uint8_t fill = 0x5A) {
  Bytes out = {7, code};
  out.insert(out.end(), size, fill);
  return out;
}

// The transfer is a member and the link belongs to the base, so the transfer is destroyed first
// and never outlives the link it answers on.
struct FileTransferRig : Iap2LinkRig {
  // The result is stored for the test to check, because GoogleTest's fatal assertions cannot be
  // used in a constructor.
  explicit FileTransferRig(bool version1 = false) {
    created = Create(kFileTransferTestLink, version1 ? 0x0C : 0x04);
  }
  // Hands the datagram straight to the transfer on the calling thread, so its result is known at
  // once. Only the answers travel over the link, which is why Sent has to wait for them.
  VelmoraError Feed(const Bytes& datagram) { return transfer.Recv(datagram.data(), datagram.size(), &link); }
  /// The accessory's datagrams, once n arrived (or after a short while).
  std::vector<Bytes> Sent(size_t n) {
    // The outcome of the wait is ignored on purpose: if too few datagrams arrive, the list
    // returned is short and the caller's comparison shows what is missing.
    Eventually([&] { return device.Taken(2).size() >= n; });
    return device.Taken(2);
  }
  VelmoraError created;
  DaxIAP2FileTransfer transfer;
};

const Bytes kStartSent = {7, DaxIAP2FileTransfer::kStart};
const Bytes kCancelSent = {7, DaxIAP2FileTransfer::kCancel};
const Bytes kSuccessSent = {7, DaxIAP2FileTransfer::kSuccess};

TEST(Iap2FileTransferTest, DatagramSequences) {
  // A plain function pointer is enough since the lambdas capture nothing, and it lets null stand
  // for "no call".
  typedef VelmoraError (*Init)(DaxIAP2FileTransfer&, DaxIAP2Link*);
  Init cover_art = [](DaxIAP2FileTransfer& t, DaxIAP2Link* l) { return t.Init_Coverart(7, 42, 1000, l); };
  // The identifier 7 has to match the one that SetupDatagram and Piece write.
  const struct {
    const char* name;
    bool version1;
    Init before;  // the owner's call before the datagrams (or null)
    std::vector<Bytes> datagrams;
    std::vector<VelmoraError> results;
    Init after;  // the owner's call after them (or null)
    // Only compared when after is set; the other rows hold DAX_OK as a filler.
    VelmoraError after_result;
    // The state after all calls. The rows that end in a cancelled transfer expect 0, whichever
    // side cancelled.
    uint32_t state;
    // The complete list in order. When the device itself cancels, it holds START alone: the
    // accessory does not answer a CANCEL with another.
    std::vector<Bytes> sent;
  } kCases[] = {
      {"SETUP before Init_Coverart", false, nullptr, {SetupDatagram(4, 2)}, {DAXERR_MORE_DATA}, cover_art, DAX_OK,
       DaxIAP2FileTransfer::kStateStarted, {kStartSent}},
      {"Init_Coverart before SETUP", false, cover_art, {SetupDatagram(4, 2)}, {DAXERR_MORE_DATA}, nullptr, DAX_OK,
       DaxIAP2FileTransfer::kStateStarted, {kStartSent}},
      {"version 1", true, cover_art, {SetupDatagram(4)}, {DAXERR_MORE_DATA}, nullptr, DAX_OK,
       DaxIAP2FileTransfer::kStateStarted, {kStartSent}},
      {"type 3 starts at once", false, nullptr, {SetupDatagram(4, 3)}, {DAXERR_MORE_DATA}, nullptr, DAX_OK,
       DaxIAP2FileTransfer::kStateStarted, {kStartSent}},
      {"FIRSTDATA holding the whole file", false, cover_art, {SetupDatagram(4, 2), Piece(0x80, 4)},
       {DAXERR_MORE_DATA, DAXERR_CANCELLED}, nullptr, DAX_OK, 0, {kStartSent, kCancelSent}},
      {"FIRSTANDONLY of exactly the size", false, cover_art, {SetupDatagram(4, 2), Piece(0xC0, 4)}, {DAXERR_MORE_DATA, DAX_OK},
       nullptr, DAX_OK, DaxIAP2FileTransfer::kStateSuccessSent, {kStartSent, kSuccessSent}},
      {"FIRSTANDONLY one byte more", false, cover_art, {SetupDatagram(4, 2), Piece(0xC0, 5)},
       {DAXERR_MORE_DATA, DAXERR_CANCELLED}, nullptr, DAX_OK, 0, {kStartSent, kCancelSent}},
      {"FIRSTANDONLY one byte fewer", false, cover_art, {SetupDatagram(4, 2), Piece(0xC0, 3)},
       {DAXERR_MORE_DATA, DAXERR_CANCELLED}, nullptr, DAX_OK, 0, {kStartSent, kCancelSent}},
      {"FIRST, DATA, LAST", false, cover_art, {SetupDatagram(6, 2), Piece(0x80, 2), Piece(0x00, 2), Piece(0x40, 2)},
       {DAXERR_MORE_DATA, DAXERR_MORE_DATA, DAXERR_MORE_DATA, DAX_OK}, nullptr, DAX_OK,
       DaxIAP2FileTransfer::kStateSuccessSent, {kStartSent, kSuccessSent}},
      {"DATA before FIRSTDATA", false, cover_art, {SetupDatagram(6, 2), Piece(0x00, 2)}, {DAXERR_MORE_DATA, DAXERR_CANCELLED},
       nullptr, DAX_OK, 0, {kStartSent, kCancelSent}},
      {"START without payload and PAUSE ignored", false, cover_art, {SetupDatagram(4, 2), {7, 1}, {7, 3}},
       {DAXERR_MORE_DATA, DAXERR_MORE_DATA, DAXERR_MORE_DATA}, nullptr, DAX_OK, DaxIAP2FileTransfer::kStateStarted,
       {kStartSent}},
      {"START with payload", false, cover_art, {SetupDatagram(4, 2), {7, 1, 9}}, {DAXERR_MORE_DATA, DAXERR_CANCELLED}, nullptr,
       DAX_OK, 0, {kStartSent, kCancelSent}},
      {"type 0", false, nullptr, {SetupDatagram(4, 0)}, {DAXERR_CANCELLED}, nullptr, DAX_OK, 0, {kCancelSent}},
      {"type 9", false, nullptr, {SetupDatagram(4, 9)}, {DAXERR_CANCELLED}, nullptr, DAX_OK, 0, {kCancelSent}},
      {"type 0x8001", false, nullptr, {SetupDatagram(4, 0x8001)}, {DAXERR_CANCELLED}, nullptr, DAX_OK, 0, {kCancelSent}},
      {"0x100000000 bytes", false, nullptr, {SetupDatagram(0x100000000ull, 2)}, {DAXERR_CANCELLED}, nullptr, DAX_OK, 0,
       {kCancelSent}},
      {"65 MiB: above the limit", false, nullptr, {SetupDatagram(65ull << 20, 2)}, {DAXERR_CANCELLED}, nullptr, DAX_OK, 0,
       {kCancelSent}},
      {"setup shorter than its record", false, nullptr, {Bytes{7, 4, 0, 0}},
       {DAXERR_CANCELLED}, nullptr, DAX_OK, 0, {kCancelSent}},
      {"CANCEL from the device", false, cover_art, {SetupDatagram(4, 2), {7, 2}}, {DAXERR_MORE_DATA, DAXERR_CANCELLED}, nullptr,
       DAX_OK, 0, {kStartSent}},
      {"SUCCESS from the device", false, cover_art, {SetupDatagram(4, 2), {7, 5}}, {DAXERR_MORE_DATA, DAXERR_CANCELLED},
       nullptr, DAX_OK, 0, {kStartSent, kCancelSent}},
      {"an unknown code", false, cover_art, {SetupDatagram(4, 2), {7, 0x21}}, {DAXERR_MORE_DATA, DAXERR_CANCELLED}, nullptr,
       DAX_OK, 0, {kStartSent, kCancelSent}},
      {"a playlist setup, then Init_Playlist with another uid", false, nullptr,
       {SetupDatagram(4, 7, {0, 0, 0, 0, 0, 0, 0, 9, 'L', 'i', 'b'})}, {DAXERR_MORE_DATA},
       [](DaxIAP2FileTransfer& t, DaxIAP2Link* l) { return t.Init_Playlist(7, 7, 10, l); }, DAXERR_NOT_AVAILABLE,
       DaxIAP2FileTransfer::kStateSetupReceived, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new link and transfer for each row, so a cancelled or finished transfer cannot affect the
    // next one.
    FileTransferRig rig(c.version1);
    ASSERT_EQ(rig.created, DAX_OK);
    if (c.before) {
      ASSERT_EQ(c.before(rig.transfer, &rig.link), DAX_OK);
    }
    std::vector<VelmoraError> results;
    // Every datagram is fed even after a refusal, and the vectors are compared whole, so a row
    // needs one result per datagram.
    for (const Bytes& d : c.datagrams) results.push_back(rig.Feed(d));
    EXPECT_EQ(results, c.results);
    if (c.after) {
      EXPECT_EQ(c.after(rig.transfer, &rig.link), c.after_result);
    }
    EXPECT_EQ(rig.transfer.State(), c.state);
    EXPECT_EQ(rig.Sent(c.sent.size()), c.sent);
  }
}

TEST(Iap2FileTransferTest, PlaylistAndAppIconSetupsCarryTheirNames) {
  FileTransferRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  // The extra bytes are an eight-byte identifier, 9, and then the name without a closing zero. The
  // string comparison below thus also checks that the transfer ends the name itself.
  EXPECT_EQ(rig.Feed(SetupDatagram(4, 7, {0, 0, 0, 0, 0, 0, 0, 9, 'L', 'i', 'b'})), DAXERR_MORE_DATA);
  EXPECT_EQ(rig.transfer.GetUID(), 9u);
  EXPECT_STREQ(rig.transfer.Name(), "Lib");
  // The identifier, type and playlist all match the waiting set-up, so this call starts the
  // transfer. The table above has the opposite case, where playlist 7 is refused against 9.
  EXPECT_EQ(rig.transfer.Init_Playlist(7, 7, 9, &rig.link), DAX_OK);
  EXPECT_EQ(rig.transfer.State(), DaxIAP2FileTransfer::kStateStarted);

  FileTransferRig icon;
  ASSERT_EQ(icon.created, DAX_OK);
  // Type 8 has no eight-byte identifier: the bundle's name follows the type directly.
  EXPECT_EQ(icon.Feed(SetupDatagram(4, 8, {'c', 'o', 'm', '.', 'a'})), DAXERR_MORE_DATA);
  EXPECT_STREQ(icon.transfer.BundleID(), "com.a");
  // The refusal must leave the received set-up as it was, since the next call with the right
  // identifier still has to succeed.
  EXPECT_EQ(icon.transfer.Init_AppIcon(8, &icon.link), DAXERR_NOT_AVAILABLE);  // another identifier
  EXPECT_EQ(icon.transfer.Init_AppIcon(7, &icon.link), DAX_OK);
}

TEST(Iap2FileTransferTest, FourMiBCollectIntoOneReservation) {
  FileTransferRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  const size_t kSize = 4u << 20;
  // The size must be a multiple of the piece: 4 MiB / 64 KiB = 64 full pieces. The loop below
  // copies whole pieces and finds the last one by an exact match.
  const size_t kPiece = 64u << 10;
  // The setup first (nothing is sent yet): it makes the one allocation,
  // reserved at the announced size.
  Bytes setup = SetupDatagram(kSize, 2);
  {
    // The window covers the Feed call alone. The set-up datagram is built before it because its
    // vector allocates too.
    CountingWindow window;
    ASSERT_EQ(rig.Feed(setup), DAXERR_MORE_DATA);
    EXPECT_EQ(window.Count(), 1u);
  }
  EXPECT_EQ(rig.transfer.Capacity(), kSize);
  ASSERT_EQ(rig.transfer.Init_Coverart(7, 1, 0, &rig.link), DAX_OK);  // START
  Bytes file(kSize);
  // The second term moves the pattern on by one every 4096 bytes. Without it each piece would be
  // the same: now piece 0 starts with 0 and piece 1 with 16, so swapped neighbours show up in the
  // final comparison.
  for (size_t i = 0; i < kSize; ++i) file[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  std::vector<Bytes> datagrams;
  for (size_t at = 0; at < kSize; at += kPiece) {
    // Offset 0 gets the first code and offset 4128768, the 64th piece, the last one, as 4128768 +
    // 65536 is the full size. Those between are plain data.
    uint8_t code = at == 0 ? 0x80 : at + kPiece == kSize ? 0x40 : 0x00;
    // All datagrams are built before feeding starts, so their own allocations stay out of the
    // counted windows.
    datagrams.push_back({7, code});
    datagrams.back().insert(datagrams.back().end(), file.begin() + at, file.begin() + at + kPiece);
  }
  const uint8_t* storage = nullptr;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    bool last = i + 1 == datagrams.size();
    // Every piece but the last (which sends SUCCESS) allocates nothing.
    CountingWindow window;
    EXPECT_EQ(rig.Feed(datagrams[i]), last ? DAX_OK : DAXERR_MORE_DATA);
    if (!last) {
      EXPECT_EQ(window.Count(), 0u) << "piece " << i;
    }
    // Taken after the first piece as the address that all later pieces are held to.
    if (!storage) storage = rig.transfer.GetData();
    // No piece moved the bytes: the one reservation held them all.
    EXPECT_EQ(rig.transfer.GetData(), storage);
  }
  EXPECT_EQ(rig.transfer.Capacity(), kSize);
  // Must stop the test on a mismatch, because the next line reads kSize bytes from the buffer.
  ASSERT_EQ(rig.transfer.GetLength(), kSize);
  EXPECT_EQ(Bytes(rig.transfer.GetData(), rig.transfer.GetData() + kSize), file);
}

/// A 640x640 JPEG as ffmpeg encodes its test picture (read from its
/// output: no file is left behind).
Bytes FfmpegCoverArtJpeg() {
  // Returns an empty vector on failure. If ffmpeg is not installed, popen still succeeds because
  // the shell starts; the failure appears as an empty output and a non-zero exit status.
  Bytes out;
  FILE* pipe = popen("ffmpeg -v error -f lavfi -i testsrc=size=640x640:rate=1 -frames:v 1 -f mjpeg - 2>/dev/null", "r");
  if (!pipe) return out;
  uint8_t chunk[8192];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.insert(out.end(), chunk, chunk + n);
  // A non-zero status discards whatever was read, so a picture cut off halfway is not taken for a
  // whole one. The call also waits for the child process to end.
  if (pclose(pipe) != 0) out.clear();
  return out;
}

TEST(Iap2FileTransferTest, CoverArtJpegCollectsByteIdentical) {
  Bytes jpeg = FfmpegCoverArtJpeg();
  // Also makes the two reads below valid. 0xFF 0xD8 is the marker that opens a JPEG stream.
  ASSERT_GT(jpeg.size(), 4u) << "ffmpeg made no picture";
  ASSERT_EQ(jpeg[0], 0xFF);
  ASSERT_EQ(jpeg[1], 0xD8);
  FileTransferRig rig;
  ASSERT_EQ(rig.created, DAX_OK);
  ASSERT_EQ(rig.transfer.Init_Coverart(7, 42, 1000, &rig.link), DAX_OK);
  ASSERT_EQ(rig.Feed(SetupDatagram(jpeg.size(), 2)), DAXERR_MORE_DATA);
  // Pieces as a device cuts them for its packet size; the last one short.
  const size_t kPiece = 4000;
  // More than two pieces' worth means at least three pieces, so the first, middle and last codes
  // are all used: 8001 bytes would be cut into 4000, 4000 and 1.
  ASSERT_GT(jpeg.size(), 2 * kPiece);
  for (size_t at = 0; at < jpeg.size(); at += kPiece) {
    size_t size = std::min(kPiece, jpeg.size() - at);
    bool last = at + size == jpeg.size();
    // Offset 0 is tested first, so a file of a single piece would be sent as a first piece with no
    // last one. The size check above rules that out.
    Bytes datagram = {7, static_cast<uint8_t>(at == 0 ? DaxIAP2FileTransfer::kFirstData
                                              : last ? DaxIAP2FileTransfer::kLastData
                                                     : DaxIAP2FileTransfer::kData)};
    datagram.insert(datagram.end(), jpeg.begin() + at, jpeg.begin() + at + size);
    ASSERT_EQ(rig.Feed(datagram), last ? DAX_OK : DAXERR_MORE_DATA) << "piece at " << at;
  }
  EXPECT_EQ(rig.transfer.State(), DaxIAP2FileTransfer::kStateSuccessSent);
  // The type 2 set-up carries no identifier of its own, so 42 is still the value given to
  // Init_Coverart.
  EXPECT_EQ(rig.transfer.GetUID(), 42u);
  ASSERT_EQ(rig.transfer.GetLength(), jpeg.size());
  EXPECT_EQ(Bytes(rig.transfer.GetData(), rig.transfer.GetData() + jpeg.size()), jpeg);
  // Two answers for the whole file: the pieces in between are not acknowledged one by one at this
  // level.
  EXPECT_EQ(rig.Sent(2), (std::vector<Bytes>{kStartSent, kSuccessSent}));
}

}  // namespace
}  // namespace dax_iap_test

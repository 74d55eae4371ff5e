// Fuzz target of what the device sends outside the control messages'
// dispatch: byte 0 chooses
//   0: one file transfer's Recv over a datagram sequence (each datagram
//      led by its length byte; byte 1 bit 0 asks for the cover art first),
//      on a link whose file-transfer session has version 2;
//   1: a MediaItem group (byte 1 bit 0: now-playing mode, else library
//      mode, with cover-art arming into the engine's table) and the same
//      bytes as a MediaPlaylist group;
//   2: the External Accessory session's packets (OnEAPacket), each led by
//      its length byte;
//   3: the engine's file-transfer routing (OnFileTransfer) over a datagram
//      sequence (each led by its length byte; byte 1 bit 0 queues a
//      content request for playlist 1 of library "L" first), then a
//      CANCEL to every identifier so that the next input meets an empty
//      table.
// The engine and the link run on scripted devices that acknowledge what
// they are sent; their control threads stay idle, so the calls here are
// the only ones on the paths fed. Seeds: dax_iap2_transfer_fuzzer_seeds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxIAP2.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "fuzz/fuzz_target.h"
#include "iap2_engine_rig.h"
#include "iap2_link_rig.h"

namespace {

struct Iap2TransferFuzzRigs {
  Iap2TransferFuzzRigs() {
    engine.pool.U32(DAXMETANAME_IAP_RECV_MSGS, 1, 0x5001);
    engine.pool.Text(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.example.fuzz");
    engine.pool.U32(DAXMETANAME_IAP_EAP_MATCH_ACTION, 1, 1);
    engine_created = engine.Create();
    const DaxIAP2LinkParams params = {1, 5, 65535, 100, 22, 3, 3};
    link_created = link.Create(params, 0x04);
  }
  dax_iap_test::Iap2EngineRig engine;
  dax_iap_test::Iap2LinkRig link;
  VelmoraError engine_created;
  VelmoraError link_created;
};

Iap2TransferFuzzRigs& TransferFuzzRigs() {
  static Iap2TransferFuzzRigs* rigs = new Iap2TransferFuzzRigs();  // lives for the process, as its threads
  return *rigs;
}

void TransferFuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "transfer fuzzer: %s\n", what);
    std::abort();
  }
}

void FuzzFileTransfer(Iap2TransferFuzzRigs& rigs, uint8_t flags, const uint8_t* data, size_t size) {
  DaxIAP2FileTransfer transfer;
  if (flags & 1) transfer.Init_Coverart(7, 1, 1, &rigs.link.link);
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    VelmoraError rc = transfer.Recv(data + at, length, &rigs.link.link);
    at += length;
    // The buffer never holds more than the setup announced.
    TransferFuzzCheck(transfer.GetLength() <= transfer.GetSize() || transfer.GetSize() == 0,
                      "more bytes held than announced");
    TransferFuzzCheck(transfer.Capacity() <= DaxIAP2FileTransfer::kMaxTransferSize, "reserved past the limit");
    if (rc == DAX_OK || rc == DAXERR_CANCELLED) transfer.Reset();
  }
}

void FuzzMediaItem(Iap2TransferFuzzRigs& rigs, uint8_t flags, const uint8_t* data, size_t size) {
  DaxIAP2Message::Group group;
  if (group.Decode(data, size) == DAX_OK) {
    VelmoraIAPMediaItemView item{};
    int32_t artwork = 0;
    uint64_t mask = 0;
    DaxIAP2Texts holder;
    rigs.engine.engine.OnMediaItem(group, &holder, &item, &artwork, (flags & 1) ? &mask : nullptr);
    TransferFuzzCheck(artwork >= -1 && artwork <= 255, "artwork id out of range");
    // A text either points into the input and ends within it, or is the
    // holder's copy of one that did not (which ASan reads whole here).
    const VelmoraIAPOptionalString* texts[] = {&item.Title, &item.AlbumTitle, &item.Artist,
                                               &item.AlbumArtist, &item.Genre, &item.Composer};
    for (const VelmoraIAPOptionalString* t : texts) {
      if (!t->Value) continue;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(t->Value);
      if (p < data || p >= data + size) {
        TransferFuzzCheck(strlen(t->Value) < size, "copied text longer than the input");
        continue;
      }
      bool ended = false;
      for (const uint8_t* q = p; q < data + size && !ended; ++q) ended = *q == 0;
      TransferFuzzCheck(ended, "text without its end inside the input");
    }
  }
  VelmoraIAPMediaPlaylistView playlist{};
  int32_t contained = -1;
  DaxIAP2Texts holder;
  rigs.engine.engine.OnMediaPlaylist(data, size, &holder, &playlist, &contained);
  if (playlist.Name.Present) TransferFuzzCheck(strlen(playlist.Name.Value) < size, "playlist name longer than the input");
}

void FuzzEAPackets(Iap2TransferFuzzRigs& rigs, const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    rigs.engine.engine.OnEAPacket(data + at, length);
    at += length;
  }
}

void FuzzRouting(Iap2TransferFuzzRigs& rigs, uint8_t flags, const uint8_t* data, size_t size) {
  DaxIAP2& engine = rigs.engine.engine;
  if (flags & 1) {
    DaxSharedRef<DaxIAP2FileTransfer> request;
    if (DaxSharedRef<DaxIAP2FileTransfer>::Make(&request, "L", 1) == DAX_OK) engine.QueueFileTransfer(request);
  }
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    if (length) engine.OnFileTransfer(data + at, length);
    at += length;
    TransferFuzzCheck(engine.QueuedFileTransfers() <= 1, "a queued request appeared from nowhere");
  }
  for (int id = 0; id < 256; ++id) {
    const uint8_t cancel[2] = {static_cast<uint8_t>(id), DaxIAP2FileTransfer::kCancel};
    if (engine.FindFileTransfer(cancel[0], nullptr) == DAX_OK) engine.OnFileTransfer(cancel, sizeof cancel);
  }
  // A finished cover art stays in the table by design: the next input may
  // meet it, as the device's next transfer does.
  for (int round = 0; round < 4 && engine.QueuedFileTransfers(); ++round) {
    // Matching takes requests out; what is left is dropped with a set-up
    // that names it and a CANCEL.
    const uint8_t setup[] = {250, DaxIAP2FileTransfer::kSetup, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 'L'};
    const uint8_t cancel[2] = {250, DaxIAP2FileTransfer::kCancel};
    engine.OnFileTransfer(cancel, sizeof cancel);
    engine.OnFileTransfer(setup, sizeof setup);
    engine.OnFileTransfer(cancel, sizeof cancel);
  }
  TransferFuzzCheck(engine.QueuedFileTransfers() == 0, "a queued request the set-up naming it did not take");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  Iap2TransferFuzzRigs& rigs = TransferFuzzRigs();
  if (rigs.engine_created != DAX_OK || rigs.link_created != DAX_OK) __builtin_trap();
  if (size < 2) return 0;
  switch (data[0] % 4) {
    case 0: FuzzFileTransfer(rigs, data[1], data + 2, size - 2); break;
    case 1: FuzzMediaItem(rigs, data[1], data + 2, size - 2); break;
    case 2: FuzzEAPackets(rigs, data + 2, size - 2); break;
    default: FuzzRouting(rigs, data[1], data + 2, size - 2); break;
  }
  // What the rigs recorded of this input goes, so that an input leaves no
  // more allocations than it found.
  rigs.engine.device.Forget();
  rigs.engine.listener.Forget();
  rigs.link.device.Forget();
  rigs.link.listener.Forget();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x07\x08\x0C\x1A\x40\x80\xC0\xFF", 14);
  corpus.rounds = 3000;
  return corpus;
}

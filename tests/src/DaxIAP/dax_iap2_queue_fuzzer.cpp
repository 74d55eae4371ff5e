// Fuzz target of the playback-queue content a device sends by file
// transfer (file type 6): the count and start-index header and the
// MediaItem entries, through the device object's parser. Every result is
// one the parser gives, the items kept are never more than the bytes could
// hold (4 bytes an entry) nor than announced, and every text kept is a
// whole text. Seeds: dax_iap2_queue_fuzzer_seeds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxIAP2Device.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

/// A finished content transfer holding the input's bytes.
class QueueFuzzTransfer : public DaxIAP2FileTransfer {
 public:
  QueueFuzzTransfer(const uint8_t* data, size_t size) : m_data(data), m_size(size) {
    Init_Playlist(200, kFileTypePlaybackQueueItems, 0, nullptr);
  }
  const uint8_t* GetData() override { return m_data; }
  uint32_t GetLength() override { return static_cast<uint32_t>(m_size); }

 private:
  const uint8_t* m_data;
  size_t m_size;
};

void QueueFuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "queue fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  // The parser needs no lock: the device is only constructed.
  static DaxIAP2Device* device = new DaxIAP2Device();  // lives for the process
  QueueFuzzTransfer transfer(size ? data : nullptr, size);
  DaxArray<VelmoraIAPMediaItem> items(1);
  VelmoraError err = device->ParsePlaylistItemsFromTransfer(&transfer, &items);
  QueueFuzzCheck(err == DAX_OK || err == DAXERR_CORRUPT || err == DAXERR_INVALID_REQUEST ||
                     err == DAXERR_OUT_OF_MEMORY || err == DAXERR_INVALID_ARG,
                 "a result the parser does not give");
  if (size >= 16) {
    const uint32_t announced = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
    QueueFuzzCheck(items.length() <= (size - 16) / 4, "more items than the bytes hold");
    QueueFuzzCheck(items.length() <= announced, "more items than announced");
  } else {
    QueueFuzzCheck(items.length() == 0, "items from a short header");
  }
  for (uint32_t i = 0; i < items.length(); ++i) {
    const VelmoraIAPMediaItem& item = items[i];
    const VelmoraIAPOptionalString* texts[] = {&item.Title, &item.AlbumTitle, &item.Artist,
                                               &item.AlbumArtist, &item.Genre, &item.Composer};
    for (const VelmoraIAPOptionalString* t : texts)
      if (t->Value) QueueFuzzCheck(std::strlen(t->Value) < size, "a text longer than the input");
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x06\x08\x0C\x0E\x10\x12\xFF", 12);
  corpus.rounds = 3000;
  return corpus;
}

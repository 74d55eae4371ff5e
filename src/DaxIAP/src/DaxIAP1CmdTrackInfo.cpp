// Multi-packet answers of the Extended Interface lingo and the decoders of
// track information: the accumulators run on the link's receive thread
// against the waiting request, the decoders in the answer handlers.

#include <string.h>

#include "DaxIAP1Cmd.h"
#include "DaxMetaNames.h"

namespace {

const DaxLogEx::Description kIAP1TrackInfoLogDescription = {"Velmora/iAP/iAP1/packet", "DaxIAP1Cmd", 0};
const DaxLogEx::Logger s_iap1_track_info_log(kIAP1TrackInfoLogDescription);

constexpr uint32_t kIAP1GetTrackArtworkData = 0x0010;
constexpr uint32_t kIAP1RetrieveCategorizedDBRecords = 0x001A;
constexpr uint32_t kIAP1GetUIDTrackInfo = 0x003E;
constexpr uint32_t kIAP1RetUIDTrackInfo = 0x003F;
constexpr uint32_t kIAP1GetDBTrackInfo = 0x0040;
constexpr uint32_t kIAP1RetDBTrackInfo = 0x0041;
constexpr uint32_t kIAP1GetPBTrackInfo = 0x0042;
constexpr uint32_t kIAP1RetPBTrackInfo = 0x0043;
constexpr uint32_t kIAP1GetArtworkData = 0x004E;

/// Image descriptor in front of the rows of a track artwork.
constexpr uint32_t kIAP1ArtworkDescriptorBytes = 17;
/// Results of the accumulators.
constexpr VelmoraError kIAP1MoreSections = 1;
constexpr VelmoraError kIAP1OutOfSequence = 152;

uint16_t TrackInfoBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t TrackInfoBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t TrackInfoBE64(const uint8_t* p) {
  return (static_cast<uint64_t>(TrackInfoBE32(p)) << 32) | TrackInfoBE32(p + 4);
}
/// The information mask, stored least significant byte first as the
/// request's builder wrote it.
uint32_t TrackInfoLE32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void TrackInfoPutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool TrackInfoMaskHas(uint32_t mask, uint32_t type) { return (mask >> (type % 32)) & 1u; }

/// True while the mask asks for a type above this one: the run of one
/// track's entries ends with its highest requested type.
bool TrackInfoMoreTypesFollow(uint32_t mask, uint32_t type) {
  uint32_t up_to = static_cast<uint32_t>((static_cast<uint64_t>(2) << (type % 32)) - 1);
  return up_to < mask;
}

/// Where a type's text starts behind the entry head (head bytes), or 0 when
/// the type carries no text. Lyrics (11) have four bytes in front.
uint32_t TrackInfoTextOffset(uint32_t type, uint32_t head) {
  if ((type >= 1 && type <= 5) || type == 12 || type == 21) return head;
  if (type == 11) return head + 4;
  return 0;
}

/// Makes the entry end with exactly one zero byte after its text: cut after
/// the first zero at or behind text_at, or append one when there is none.
VelmoraError TrackInfoTrimText(DaxArray<uint8_t>& entry, uint32_t text_at) {
  const uint8_t* zero = nullptr;
  if (entry.length() > text_at)
    zero = static_cast<const uint8_t*>(memchr(entry.data() + text_at, 0, entry.length() - text_at));
  if (zero) return entry.resize(static_cast<uint32_t>(zero - entry.data()) + 1);
  return entry.append(static_cast<uint8_t>(0));
}

/// Appends one track-information entry (head bytes, then its data) to the
/// request's payload, its text trimmed to one zero byte: 0, 11 when a lyrics
/// entry is shorter than its text offset, 12.
VelmoraError TrackInfoAppendEntry(DaxArray<uint8_t>& payload, DaxArray<uint8_t>& entry, uint32_t type,
                                  uint32_t head) {
  uint32_t text_at = TrackInfoTextOffset(type, head);
  if (text_at) {
    if (entry.length() < text_at) return DAXERR_INVALID_ARG;
    VelmoraError err = TrackInfoTrimText(entry, text_at);
    if (err) return err;
  }
  return payload.append(entry.data(), entry.length());
}

/// Length of a text at p within remaining bytes including its zero byte,
/// 0 when there is no zero byte.
uint32_t TrackInfoTextLength(const uint8_t* p, uint32_t remaining) {
  const void* zero = remaining ? memchr(p, 0, remaining) : nullptr;
  return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - p) + 1 : 0;
}

/// Stores a text that ends with its zero byte (the zero is not kept).
VelmoraError TrackInfoAssign(DaxString& to, const uint8_t* text, uint32_t with_zero) {
  return to.assign(text, with_zero - 1, DAX_CHARSET_UTF8);
}

IAP1TrackDate TrackInfoDate(const uint8_t* p) {
  IAP1TrackDate d;
  d.seconds = p[0];
  d.minutes = p[1];
  d.hours = p[2];
  d.day = p[3];
  d.month = p[4];
  d.year = TrackInfoBE16(p + 5);
  return d;
}

/// Bytes of data of the fixed-size types (0 for texts, chapters and the
/// types without data).
uint32_t TrackInfoFixedSize(uint32_t type) {
  switch (type) {
    case 0: case 6: case 15: case 16: case 25: case 26: return 4;
    case 7: case 27: return 8;
    case 8: case 13: case 14: case 19: case 22: case 24: return 2;
    case 17: case 18: return 7;
    case 20: case 23: return 1;
    default: return 0;
  }
}

/// Decodes the chapter entries of one record, keeping the next free chapter
/// slot across the entries of one answer.
class TrackInfoChapterDecoder {
 public:
  TrackInfoChapterDecoder() : m_next_slot(-1) {}

  /// Type 9: chapter index and start time; 0xFFFF (or the count) as index
  /// means "the next chapter", whose start is then guessed halfway to the
  /// track's end.
  VelmoraError Times(IAP1TrackInfo& record, const uint8_t* p) {
    uint32_t n = record.chapters.length();
    if (n == 0) return DAX_OK;
    uint32_t index = TrackInfoBE16(p);
    uint32_t time = TrackInfoBE32(p + 2);
    int64_t slot;
    if (index == 0xFFFF || index == n) {
      if (m_next_slot == -1) m_next_slot = 0;
      slot = m_next_slot++;
    } else if (m_next_slot != -1) {
      slot = m_next_slot++;
    } else {
      slot = index;
    }
    if (m_next_slot == static_cast<int64_t>(n)) {
      DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_WARNING,
             "Invalid metadata detected! Chapter time for final two chapters may be inaccurate!");
      m_next_slot = -1;
    }
    if (slot >= static_cast<int64_t>(n)) return kIAP1OutOfSequence;
    IAP1ChapterInfo* c = record.chapters.data();
    uint32_t s = static_cast<uint32_t>(slot);
    uint32_t total = record.duration;
    if (index == 0xFFFF) {
      if (s == 0) {
        c[0].start = 0;
      } else {
        c[s].start = c[s - 1].start + (total - c[s - 1].start) / 2;
        c[s - 1].duration = c[s].start - c[s - 1].start;
      }
      c[s].duration = total - c[s].start;
    } else {
      c[s].start = time;
      if (s > 0) c[s - 1].duration = time - c[s - 1].start;
      if (s == n - 1) c[s].duration = total - time;
    }
    return DAX_OK;
  }

  /// Type 10: chapter index and name; *used receives the bytes consumed. A
  /// name that arrives before any chapter count is consumed and dropped, so
  /// that it is not read as the next entry.
  VelmoraError Name(IAP1TrackInfo& record, const uint8_t* p, uint32_t remaining, uint32_t* used) {
    if (remaining < 2) return DAXERR_INVALID_ARG;
    uint32_t n = record.chapters.length();
    uint32_t index = TrackInfoBE16(p);
    uint32_t name = TrackInfoTextLength(p + 2, remaining - 2);
    if (name == 0) return DAXERR_INVALID_ARG;
    *used = 2 + name;
    if (n == 0) return DAX_OK;
    int64_t slot;
    if (m_next_slot == -1 && index == n) {
      slot = 0;
      m_next_slot = 1;
    } else if (m_next_slot != -1) {
      slot = m_next_slot++;
    } else {
      slot = index;
    }
    if (slot >= static_cast<int64_t>(n)) return kIAP1OutOfSequence;
    return TrackInfoAssign(record.chapters[static_cast<uint32_t>(slot)].name, p + 2, name);
  }

 private:
  int64_t m_next_slot;
};

/// Decodes one entry's data into record; *used receives the data bytes
/// consumed.
VelmoraError TrackInfoDecodeEntry(IAP1TrackInfo& record, uint32_t type, const uint8_t* p, uint32_t remaining,
                                  TrackInfoChapterDecoder& chapters, uint32_t* used) {
  *used = 0;
  if (type == 10) return chapters.Name(record, p, remaining, used);
  uint32_t text_at = TrackInfoTextOffset(type, 0);
  if (text_at || (type >= 1 && type <= 5) || type == 12 || type == 21) {
    if (remaining < text_at) return DAXERR_INVALID_ARG;
    uint32_t text = TrackInfoTextLength(p + text_at, remaining - text_at);
    if (text == 0) return DAXERR_INVALID_ARG;
    *used = text_at + text;
    const uint8_t* t = p + text_at;
    switch (type) {
      case 1: return TrackInfoAssign(record.title, t, text);
      case 2: return TrackInfoAssign(record.artist, t, text);
      case 3: return TrackInfoAssign(record.album, t, text);
      case 4: return TrackInfoAssign(record.genre, t, text);
      case 5: return TrackInfoAssign(record.composer, t, text);
      case 12: return TrackInfoAssign(record.description, t, text);
      case 21: return TrackInfoAssign(record.text21, t, text);
      default:
        // Lyrics come in pieces; a piece that cannot be kept is dropped
        // rather than failing the whole answer.
        record.lyrics.append(t, text);
        return DAX_OK;
    }
  }
  if (type == 9) {
    if (remaining < 6) return DAXERR_INVALID_ARG;
    *used = 6;
    return chapters.Times(record, p);
  }
  uint32_t size = TrackInfoFixedSize(type);
  if (remaining < size) return DAXERR_INVALID_ARG;
  *used = size;
  switch (type) {
    case 0: record.capabilities = TrackInfoBE32(p); break;
    case 6: record.duration = TrackInfoBE32(p); break;
    case 7: record.uid = TrackInfoBE64(p); break;
    case 8: return record.chapters.resize(TrackInfoBE16(p));
    case 13: record.track_number = TrackInfoBE16(p); break;
    case 14: record.disc_number = TrackInfoBE16(p); break;
    case 15: record.play_count = TrackInfoBE32(p); break;
    case 16: record.value16 = TrackInfoBE32(p); break;
    case 17: record.release_date = TrackInfoDate(p); break;
    case 18: record.second_date = TrackInfoDate(p); break;
    case 19: record.year = TrackInfoBE16(p); break;
    case 20: record.rating = p[0]; break;
    case 22: record.value22 = TrackInfoBE16(p); break;
    case 23: record.value23 = p[0]; break;
    case 24: record.value24 = TrackInfoBE16(p); break;
    case 25: record.data_rate = TrackInfoBE32(p); break;
    case 26: record.value26 = TrackInfoBE32(p); break;
    case 27:
      record.pair27[0] = TrackInfoBE32(p);
      record.pair27[1] = TrackInfoBE32(p + 4);
      break;
    default: break;  // types without data
  }
  return DAX_OK;
}

/// The index range of a track-information request's 12-byte header.
struct TrackInfoRange {
  uint32_t start;
  uint32_t last;
  uint32_t mask;
  explicit TrackInfoRange(const uint8_t* header)
      : start(TrackInfoBE32(header)), last(start + TrackInfoBE32(header + 4) - 1), mask(TrackInfoLE32(header + 8)) {}
  bool Holds(uint32_t index) const { return index >= start && index <= last; }
};

}  // namespace

VelmoraError DaxIAP1Cmd::AppendTrackArtworkData(DaxArray<uint8_t>& answer) {
  if (lingo != kIAP1LingoExtended || (command != kIAP1GetTrackArtworkData && command != kIAP1GetArtworkData))
    return DAXERR_INVALID_ARG;
  if (answer.length() < 2) return DAXERR_INVALID_ARG;
  uint32_t section = TrackInfoBE16(answer.data());
  if (section == 0) {
    payload.resize(0);
    sequence = 0;
  } else if (sequence != section - 1) {
    DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_WARNING,
           "Out of order packet sequence detected! Expected packet %d but received packet %d: %e", sequence + 1,
           section, kIAP1OutOfSequence);
    return kIAP1OutOfSequence;
  } else {
    sequence = section;
  }
  VelmoraError err = payload.append(answer.data() + 2, answer.length() - 2);
  if (err) return err;
  if (payload.length() < kIAP1ArtworkDescriptorBytes) return kIAP1MoreSections;
  const uint8_t* d = payload.data();
  // The product stays 32-bit: a descriptor whose product wraps completes
  // early, and the artwork code refuses such a descriptor.
  uint32_t rows = static_cast<uint32_t>(TrackInfoBE16(d + 3)) * TrackInfoBE32(d + 13);
  return payload.length() >= static_cast<uint64_t>(kIAP1ArtworkDescriptorBytes) + rows ? DAX_OK : kIAP1MoreSections;
}

VelmoraError DaxIAP1Cmd::AppendArtworkData(DaxArray<uint8_t>& answer, bool product_flag) {
  if (lingo != kIAP1LingoExtended || command != kIAP1GetArtworkData) return DAXERR_INVALID_ARG;
  if (answer.length() < (product_flag ? 2u : 4u)) return DAXERR_INVALID_ARG;
  uint32_t section = TrackInfoBE16(answer.data());
  uint32_t last = 0;
  if (!product_flag) {
    last = TrackInfoBE16(answer.data() + 2);
    if (last < section) return DAXERR_INVALID_ARG;
  } else if (section > 0) {
    return AppendTrackArtworkData(answer);
  }
  uint32_t head = 4;
  if (section > 0) {
    if (sequence != section - 1) {
      DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_WARNING,
             "Out of order packet sequence detected! Expected packet %d but received packet %d: %e", sequence + 1,
             section, kIAP1OutOfSequence);
      return kIAP1OutOfSequence;
    }
    sequence = section;
  } else {
    if (answer.length() < 5) return DAXERR_INVALID_ARG;
    if (product_flag) last = TrackInfoBE16(answer.data() + 2);
    uint8_t kind = answer[4];
    head = kind == 0 ? 13 : (kind == 1 || kind == 2) ? 9 : 4;
    payload.resize(0);
    sequence = 0;
  }
  if (answer.length() < head) return DAXERR_INVALID_ARG;
  VelmoraError err = payload.append(answer.data() + head, answer.length() - head);
  if (err) return err;
  return section != last ? kIAP1MoreSections : DAX_OK;
}

VelmoraError DaxIAP1Cmd::AppendCategorizedDBRecord(DaxArray<uint8_t>& answer) {
  if (lingo != kIAP1LingoExtended || command != kIAP1RetrieveCategorizedDBRecords) return DAXERR_INVALID_ARG;
  if (payload.length() == 9) {
    // The next expected record starts at the start index; copied first, as
    // the append may move the payload.
    uint8_t start[4];
    memcpy(start, payload.data() + 1, 4);
    payload.append(start, 4);
  }
  if (payload.length() <= 12 || answer.length() < 4) return DAXERR_INVALID_ARG;
  uint8_t* p = payload.data();
  uint32_t start = TrackInfoBE32(p + 1);
  uint32_t last = start + TrackInfoBE32(p + 5) - 1;
  uint32_t next = TrackInfoBE32(p + 9);
  if (next < start || next > last) {
    DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_ERROR, "AppendCategorizedDBRecord() Invalid index %u detected: %e",
           next, kIAP1OutOfSequence);
    return kIAP1OutOfSequence;
  }
  if (TrackInfoBE32(answer.data()) != next) return DAXERR_INVALID_ARG;
  uint32_t name = TrackInfoTextLength(answer.data() + 4, answer.length() - 4);
  if (name == 0) return DAXERR_INVALID_ARG;
  VelmoraError err = payload.append(answer.data() + 4, name);
  if (err) return err;
  TrackInfoPutBE32(payload.data() + 9, next + 1);
  return next != last ? kIAP1MoreSections : DAX_OK;
}

VelmoraError DaxIAP1Cmd::AppendTrackInfo(DaxArray<uint8_t>& answer) {
  if (lingo != kIAP1LingoExtended ||
      (command != kIAP1GetDBTrackInfo && command != kIAP1GetPBTrackInfo && command != kIAP1GetUIDTrackInfo))
    return DAXERR_INVALID_ARG;
  if (payload.length() < 12 || answer.length() < 5) return DAXERR_INVALID_ARG;
  TrackInfoRange range(payload.data());
  uint32_t index = TrackInfoBE32(answer.data());
  if (!range.Holds(index)) {
    DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_ERROR,
           "AppendTrackInfo() Invalid data section %u received (min=%u, max=%u): %e", index, range.start, range.last,
           kIAP1OutOfSequence);
    return kIAP1OutOfSequence;
  }
  uint32_t type = answer[4];
  if (!TrackInfoMaskHas(range.mask, type)) return kIAP1OutOfSequence;
  VelmoraError err = TrackInfoAppendEntry(payload, answer, type, 5);
  if (err) return err;
  if (index != range.last) return kIAP1MoreSections;
  return TrackInfoMoreTypesFollow(range.mask, type) ? kIAP1MoreSections : DAX_OK;
}

VelmoraError DaxIAP1Cmd::AppendUIDTrackInfo(DaxArray<uint8_t>& answer) {
  if (lingo != kIAP1LingoExtended || command != kIAP1GetUIDTrackInfo) return DAXERR_INVALID_ARG;
  if (payload.length() < 12 || answer.length() < 9) return DAXERR_INVALID_ARG;
  if (memcmp(answer.data(), payload.data(), 8) != 0) return kIAP1OutOfSequence;
  uint32_t type = answer[8];
  uint32_t mask = TrackInfoLE32(payload.data() + 8);
  if (!TrackInfoMaskHas(mask, type)) return kIAP1OutOfSequence;
  VelmoraError err = TrackInfoAppendEntry(payload, answer, type, 9);
  if (err) return err;
  return TrackInfoMoreTypesFollow(mask, type) ? kIAP1MoreSections : DAX_OK;
}

VelmoraError DaxIAP1Cmd::DecodeTrackInfo(DaxArray<IAP1TrackInfo>* records) const {
  bool by_uid = command == kIAP1RetUIDTrackInfo;
  if (!records || (!by_uid && command != kIAP1RetDBTrackInfo && command != kIAP1RetPBTrackInfo))
    return DAXERR_INVALID_ARG;
  if (payload.length() < 12) return DAXERR_INVALID_ARG;
  const uint8_t* p = payload.data();
  TrackInfoRange range(p);
  uint64_t uid = TrackInfoBE64(p);
  uint32_t head = by_uid ? 9 : 5;
  TrackInfoChapterDecoder chapters;
  uint32_t at = 12;
  while (payload.length() - at >= head) {
    uint32_t element = 0;
    if (by_uid) {
      uint64_t entry_uid = TrackInfoBE64(p + at);
      if (entry_uid != uid) {
        DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_ERROR, "DecodeTrackInfo() Invalid UID %llu detected: %e",
               static_cast<unsigned long long>(entry_uid), kIAP1OutOfSequence);
        return kIAP1OutOfSequence;
      }
    } else {
      uint32_t index = TrackInfoBE32(p + at);
      if (!range.Holds(index)) {
        DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_ERROR, "DecodeTrackInfo() Invalid packet index %u detected: %e",
               index, kIAP1OutOfSequence);
        return kIAP1OutOfSequence;
      }
      element = index - range.start;
    }
    // The caller sizes the records to the request; an answer for more
    // tracks than that has nowhere to go.
    if (element >= records->length()) return DAXERR_INVALID_ARG;
    uint32_t type = p[at + head - 1];
    if (!TrackInfoMaskHas(range.mask, type)) {
      DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_ERROR, "DecodeTrackInfo() Invalid data type %u detected, mask = %u: %e",
             type, range.mask, kIAP1OutOfSequence);
      return kIAP1OutOfSequence;
    }
    at += head;
    uint32_t used = 0;
    VelmoraError err =
        TrackInfoDecodeEntry((*records)[element], type, p + at, payload.length() - at, chapters, &used);
    if (err) return err;
    at += used;
  }
  return DAX_OK;
}

VelmoraError DaxIAP1Cmd::DecodeTrackInfos(uint32_t pass, uint32_t, IDaxPool* pool) const {
  if (!pool || command != kIAP1RetDBTrackInfo || payload.length() < 12) return DAXERR_INVALID_ARG;
  const uint8_t* p = payload.data();
  TrackInfoRange range(p);
  uint32_t at = 12;
  DaxString text;
  while (payload.length() - at >= 5) {
    uint32_t index = TrackInfoBE32(p + at);
    uint32_t type = p[at + 4];
    if (!range.Holds(index)) {
      DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_ERROR,
             "DecodeTrackInfos() Invalid packet index %u detected [%u,%u]: %e", index, range.start, range.last,
             kIAP1OutOfSequence);
      return kIAP1OutOfSequence;
    }
    if (!TrackInfoMaskHas(range.mask, type)) {
      DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_ERROR,
             "DecodeTrackInfos() Invalid data type %u detected, mask = %u: %e", type, range.mask, kIAP1OutOfSequence);
      return kIAP1OutOfSequence;
    }
    at += 5;
    uint32_t item = index + 1;
    uint32_t remaining = payload.length() - at;
    const uint8_t* d = p + at;
    VelmoraError err = DAX_OK;
    if ((type >= 1 && type <= 5)) {
      // A text runs to its zero byte, or to the end of the answer.
      uint32_t with_zero = TrackInfoTextLength(d, remaining);
      uint32_t chars = with_zero ? with_zero - 1 : remaining;
      at += with_zero ? with_zero : remaining;
      err = text.assign(d, chars, DAX_CHARSET_UTF8);
      if (err) return err;
      static const char* const kIAP1TextKeys[] = {DAXMETANAME_VFS_NAME, DAXMETANAME_ARTIST, DAXMETANAME_ALBUM,
                                                  DAXMETANAME_GENRE, DAXMETANAME_COMPOSER};
      if (type == 1) {
        err = pool->AddString(DAXMETANAME_VFS_NAME, item, text.c_str());
        if (!err) err = pool->AddUint32(DAXMETANAME_VFS_IAP1_TRACK_INDEX, item, index + 1);
      } else if (!text.empty()) {
        err = pool->AddString(kIAP1TextKeys[type - 1], item, text.c_str());
      }
      if (err) return DAXERR_OUT_OF_MEMORY;
      continue;
    }
    uint32_t size = 0;
    switch (type) {
      case 0: case 6: size = 4; break;
      case 7: size = 8; break;
      case 8: case 13: case 14: case 19: size = 2; break;
      case 17: size = 7; break;
      default: continue;  // the request's mask admits no other type
    }
    if (remaining < size) return DAXERR_INVALID_ARG;
    at += size;
    switch (type) {
      case 0: {
        uint32_t c = TrackInfoBE32(d);
        if (pass == 2 || pass == 3) {
          err = pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, item, (c & 0x01) ? 2 : (c & 0x10) ? 8 : 1);
        } else if (pass == 6) {
          if (c & 0x80) err = pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, item, 0x400);
        } else if (pass == 7) {
          if (c & 0x04) err = pool->AddUint32(DAXMETANAME_THUMB_SUPPORTED, item, 1);
        }
        break;
      }
      case 6: err = pool->AddUint32(DAXMETANAME_DURATION, item, TrackInfoBE32(d)); break;
      case 7: err = pool->AddUint64(DAXMETANAME_VFS_IAP_UID, item, TrackInfoBE64(d)); break;
      case 8: err = pool->AddUint32(DAXMETANAME_CHAPTER_INFO, item, TrackInfoBE16(d)); break;
      case 13: err = pool->AddUint32(DAXMETANAME_TRACK_NUMBER, item, TrackInfoBE16(d)); break;
      case 14: err = pool->AddUint32(DAXMETANAME_DISC_NUMBER, item, TrackInfoBE16(d)); break;
      case 19: err = pool->AddUint32(DAXMETANAME_YEAR, item, TrackInfoBE16(d)); break;
      case 17:
        err = pool->AddUint32(DAXMETANAME_DAY, item, d[3]);
        if (!err) err = pool->AddUint32(DAXMETANAME_MONTH, item, d[4]);
        if (!err) err = pool->AddUint32(DAXMETANAME_YEAR, item, TrackInfoBE16(d + 5));
        break;
      default: break;
    }
    if (err) return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

VelmoraError DaxIAP1Cmd::DecodeTrackTitles(DaxArray<DaxString>* titles, DaxArray<uint64_t>* uids) const {
  if (!titles || !uids || (command != kIAP1RetDBTrackInfo && command != kIAP1RetPBTrackInfo) || payload.length() < 12)
    return DAXERR_INVALID_ARG;
  const uint8_t* p = payload.data();
  TrackInfoRange range(p);
  uint32_t count = TrackInfoBE32(p + 4);
  if (titles->resize(count) || uids->resize(count)) return DAXERR_OUT_OF_MEMORY;
  // Indexes the answer does not carry keep UID 0 rather than an old value.
  if (count) memset(uids->data(), 0, static_cast<size_t>(count) * sizeof(uint64_t));
  uint32_t at = 12;
  while (payload.length() - at >= 5) {
    uint32_t index = TrackInfoBE32(p + at);
    uint32_t type = p[at + 4];
    if (!range.Holds(index)) {
      DAXLOG(s_iap1_track_info_log, DaxLogEx::LEVEL_ERROR, "DecodeTrackTitles() Invalid packet index %u detected: %e",
             index, kIAP1OutOfSequence);
      return kIAP1OutOfSequence;
    }
    at += 5;
    uint32_t remaining = payload.length() - at;
    uint32_t element = index - range.start;
    // A count of 0 from index 0 makes the range wrap around.
    if (element >= count) return kIAP1OutOfSequence;
    if (type == 1) {
      uint32_t text = TrackInfoTextLength(p + at, remaining);
      if (text == 0) return DAXERR_INVALID_ARG;
      VelmoraError err = TrackInfoAssign((*titles)[element], p + at, text);
      if (err) return err;
      at += text;
    } else if (type == 7) {
      if (remaining < 8) return DAXERR_INVALID_ARG;
      (*uids)[element] = TrackInfoBE64(p + at);
      at += 8;
    }
  }
  return DAX_OK;
}

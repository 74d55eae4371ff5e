/*
 * Reads a WMA file into memory and reduces it, from RIFF/WAVE or ASF, to a format block and a run
 * of packets of block_align_ bytes. Parse chooses the container by the leading bytes. A RIFF data
 * chunk is copied as it stands, while ASF data packets are taken apart and their payloads joined
 * into media objects, which FinishAsfObject appends to payload_ with their times. Both ways end in
 * CutPackets, which takes off an incomplete tail. A failing step leaves its text in error_ and
 * returns false up to Open.
 */
#include "wma_stream_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened before the shift; otherwise a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// ASF object identifiers as they lie in the file (the GUIDs' first three
// fields little-endian).
const uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                        0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kAsfStreamProperties[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                          0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kAsfAudioMedia[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                    0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const uint8_t kAsfAudioSpread[16] = {0x50, 0xCD, 0xC3, 0xBF, 0x8F, 0x61, 0xCF, 0x11,
                                     0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20};

const size_t kObjectHeader = 24;  // identifier, 64-bit size
// A larger object than any WMA file carries is a damaged size field.
const uint64_t kLargestMediaObject = 1u << 24;

// Reads within [data, data + size): every read checks that its bytes are there.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // pos_ does not pass size_, so the subtraction cannot wrap. Comparing with the rest also avoids
  // an overflow that pos_ + n could have.
  bool Has(size_t n) const { return n <= size_ - pos_; }
  bool Skip(size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }
  // Like the wider reads below, a failed read leaves both the value and the position as they were.
  bool U8(uint32_t* v) {
    if (!Has(1)) return false;
    *v = data_[pos_++];
    return true;
  }
  bool U16(uint32_t* v) {
    if (!Has(2)) return false;
    *v = Le16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    if (!Has(4)) return false;
    *v = Le32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  // A field of ASF's length types: 0 absent (value 0), 1 byte, 2 word, 3 dword.
  bool Typed(uint32_t type, uint32_t* v) {
    // Only the low two bits count, so callers can pass flags that are shifted but not masked.
    switch (type & 3u) {
      case 0: *v = 0; return true;
      case 1: return U8(v);
      case 2: return U16(v);
      default: return U32(v);
    }
  }
  const uint8_t* Here() const { return data_ + pos_; }
  size_t pos() const { return pos_; }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

// Returns false so that a parser can record the reason and leave in one statement.
bool WmaStreamFile::Fail(const std::string& text) {
  error_ = text;
  return false;
}

bool WmaStreamFile::Open(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(path + ": cannot be opened: " + std::strerror(errno));
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and has
  // to be asked before the file is closed.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Fail(path + ": read error");
  if (!Parse(bytes.data(), bytes.size())) {
    // Parse knows no path, so it is put in front of the message here.
    error_ = path + ": " + error_;
    return false;
  }
  return true;
}

bool WmaStreamFile::Parse(const uint8_t* data, size_t size) {
  *this = WmaStreamFile();
  // Twelve bytes hold the two identifiers and the size between them. The length is checked first,
  // so a shorter file is not read past its end.
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0)
    return ParseRiff(data, size);
  if (size >= 16 && std::memcmp(data, kAsfHeader, 16) == 0) {
    asf_ = true;
    return ParseAsf(data, size);
  }
  return Fail("neither a RIFF/WAVE nor an ASF file");
}

// A time recorded from an ASF object comes first. Packets marked -1 or beyond the table get one
// from the byte rate: packet 10 of 1000 bytes at 16000 bytes per second starts at 10 * 1000 * 1000
// / 16000 = 625 ms. A rate of 0 gives 0.
int64_t WmaStreamFile::packet_time_ms(size_t i) const {
  if (i < times_.size() && times_[i] >= 0) return times_[i];
  const uint32_t rate = format_.size() >= 12 ? Le32(format_.data() + 8) : 0;
  return rate ? static_cast<int64_t>(static_cast<uint64_t>(i) * block_align_ * 1000 / rate) : 0;
}

// Called once the payload is complete. With a block align of 1000, a payload of 10500 bytes
// becomes 10 packets and 500 trailing bytes.
void WmaStreamFile::CutPackets() {
  block_align_ = format_.size() >= 14 ? Le16(format_.data() + 12) : 0;
  if (block_align_ == 0) {
    // Without a block align nothing can be cut, so the whole payload counts as trailing.
    trailing_ = payload_.size();
    return;
  }
  trailing_ = payload_.size() % block_align_;
  payload_.resize(payload_.size() - trailing_);
  if (times_.size() > packet_count()) times_.resize(packet_count());
}

bool WmaStreamFile::ParseRiff(const uint8_t* data, size_t size) {
  // The RIFF size may claim more than was written (a file cut short): the
  // chunks are read as far as the file goes.
  size_t end = 8 + static_cast<size_t>(Le32(data + 4));
  // A size field of 0 gives an end of 8, which lies before the first chunk; the end of the file is
  // used then as well.
  if (end > size || end < 12) end = size;
  bool have_data = false;
  // Starts behind the 12-byte RIFF header and goes on as long as a chunk's identifier and length
  // still fit.
  for (size_t pos = 12; pos + 8 <= end;) {
    const uint8_t* id = data + pos;
    uint64_t length = Le32(data + pos + 4);
    size_t body = pos + 8;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (length > end - body) return Fail("the \"fmt \" chunk runs past the end of the file");
      // CutPackets and packet_time_ms read the block align and byte rate from these first 16
      // bytes.
      if (length < 16) return Fail("the \"fmt \" chunk holds " + std::to_string(length) + " bytes, fewer than 16");
      if (!format_.empty()) return Fail("a second \"fmt \" chunk");
      format_.assign(data + body, data + body + length);
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (format_.empty()) return Fail("the \"data\" chunk comes before the \"fmt \" chunk");
      // A writer that could not seek back leaves the size open: the rest of the file.
      if (length > end - body) length = end - body;
      payload_.assign(data + body, data + body + length);
      have_data = true;
      // Chunks behind the data are not read.
      break;
    }
    // A chunk of another kind that runs past the end stops the walk without an error of its own;
    // the checks below report what is still lacking.
    if (length > end - body) break;
    // RIFF chunks start at even distances: a chunk of 5 bytes is followed by one byte of padding,
    // so the next begins 6 bytes on.
    pos = body + static_cast<size_t>(length) + (length & 1u);
  }
  if (format_.empty()) return Fail("no \"fmt \" chunk");
  if (!have_data) return Fail("no \"data\" chunk");
  CutPackets();
  return true;
}

// The header has to be parsed first: it supplies the packet size, the stream number and the block
// align that the data packets are read with.
bool WmaStreamFile::ParseAsf(const uint8_t* data, size_t size) {
  if (size < kObjectHeader + 6) return Fail("the ASF header object is cut short");
  uint64_t header_size = Le64(data + 16);
  if (header_size < kObjectHeader + 6 || header_size > size) return Fail("the ASF header object's size is beyond the file");
  if (!ParseAsfHeader(data, static_cast<size_t>(header_size))) return false;
  size_t pos = static_cast<size_t>(header_size);
  // The data object has 26 bytes of its own fields behind the 24-byte object header, so its
  // packets begin 50 bytes in.
  if (size - pos < kObjectHeader + 26 || std::memcmp(data + pos, kAsfData, 16) != 0)
    return Fail("no ASF data object after the header");
  uint64_t data_size = Le64(data + pos + 16);
  // A live writer leaves the size 0 or too large: the rest of the file.
  if (data_size < kObjectHeader + 26 || data_size > size - pos) data_size = size - pos;
  uint64_t total = Le64(data + pos + 40);
  const uint8_t* packets = data + pos + kObjectHeader + 26;
  size_t packets_size = static_cast<size_t>(data_size) - (kObjectHeader + 26);
  // ParseAsfHeader refuses a packet size of 0, so this division has a divisor.
  uint64_t fit = packets_size / asf_packet_size_;
  // A count of 0 or one above what the file holds is replaced by the number of whole packets
  // present: if 100 are claimed and 60 fit, 60 are read.
  if (total == 0 || total > fit) total = fit;
  for (uint64_t i = 0; i < total; ++i) {
    if (!ParseAsfDataPacket(packets + i * asf_packet_size_, asf_packet_size_, i)) return false;
  }
  asf_packets_ = total;
  if (asf_object_open_) {
    // The stream's last object was not completed: what arrived is kept only
    // when it is a whole number of packets.
    if (asf_object_.size() % (block_align_ ? block_align_ : 1) == 0) {
      // FinishAsfObject copies asf_object_size_ bytes, so the announced size is lowered to what
      // arrived; otherwise it would read past the buffer.
      asf_object_size_ = static_cast<uint32_t>(asf_object_.size());
      FinishAsfObject();
    }
    asf_object_open_ = false;
  }
  CutPackets();
  return true;
}

bool WmaStreamFile::ParseAsfHeader(const uint8_t* data, size_t size) {
  bool have_file = false;
  for (size_t pos = kObjectHeader + 6; pos < size;) {
    if (size - pos < kObjectHeader) return Fail("an ASF header object is cut short");
    const uint8_t* object = data + pos;
    uint64_t length = Le64(object + 16);
    // The lower bound also guarantees that each step moves forward, so a size of 0 cannot hold the
    // loop in place.
    if (length < kObjectHeader || length > size - pos) return Fail("an ASF header object's size is beyond the header");
    const uint8_t* body = object + kObjectHeader;
    size_t body_size = static_cast<size_t>(length) - kObjectHeader;
    if (std::memcmp(object, kAsfFileProperties, 16) == 0) {
      if (body_size < 80) return Fail("the ASF file properties are cut short");
      // Presentation times include this lead time; ParseAsfDataPacket subtracts it again.
      asf_preroll_ms_ = Le64(body + 56);
      uint32_t smallest = Le32(body + 68), largest = Le32(body + 72);
      // Data packets are found by multiplying their index by one size, which works only if the
      // smallest and the largest are equal.
      if (smallest != largest || smallest == 0)
        return Fail("ASF data packets of varying size (" + std::to_string(smallest) + " to " +
                    std::to_string(largest) + " bytes) are not read");
      asf_packet_size_ = smallest;
      have_file = true;
    } else if (std::memcmp(object, kAsfStreamProperties, 16) == 0 && format_.empty()) {
      if (body_size < 54) return Fail("the ASF stream properties are cut short");
      uint32_t specific = Le32(body + 40), correction = Le32(body + 44);
      // Added in 64 bits, since two large 32-bit lengths could wrap around and pass the check.
      if (static_cast<uint64_t>(specific) + correction > body_size - 54)
        return Fail("the ASF stream properties' data runs past the object");
      // A stream of another type leaves format_ empty, so the search goes on; the first audio
      // stream found is the one used.
      if (std::memcmp(body, kAsfAudioMedia, 16) == 0) {
        if (specific < 16) return Fail("the audio stream's format block holds fewer than 16 bytes");
        const uint8_t* ec = body + 54 + specific;
        // The correction data's first byte is read only if there is at least one. A value above 1
        // means audio interleaved over several packets, which would have to be put back in order.
        if (std::memcmp(body + 16, kAsfAudioSpread, 16) == 0 && correction >= 1 && ec[0] > 1)
          return Fail("audio spread over " + std::to_string(ec[0]) + " packets is not read");
        format_.assign(body + 54, body + 54 + specific);
        // The low 7 bits are the stream number; payloads are compared with it under the same mask.
        asf_stream_ = Le16(body + 48) & 0x7Fu;
      }
    }
    pos += static_cast<size_t>(length);
  }
  if (!have_file) return Fail("no ASF file properties");
  if (format_.empty()) return Fail("no audio stream in the ASF header");
  // Needed before CutPackets sets it again, because FinishAsfObject counts packets by it while the
  // data is read.
  block_align_ = Le16(format_.data() + 12);
  return true;
}

// Only the packet at which the object starts gets its time. With a block align of 1000 and 3000
// bytes present, an object of 2000 gives first 3 and last 5: times_[3] takes the time, and
// times_[4] stays -1 for packet_time_ms to work out.
bool WmaStreamFile::FinishAsfObject() {
  size_t first = payload_.size() / (block_align_ ? block_align_ : 1);
  payload_.insert(payload_.end(), asf_object_.begin(), asf_object_.begin() + asf_object_size_);
  if (block_align_) {
    size_t last = payload_.size() / block_align_;
    if (times_.size() < last) times_.resize(last, -1);
    // An object too small to complete a packet gets no entry, which would lie outside times_.
    if (first < last) times_[first] = asf_object_time_;
  }
  asf_object_.clear();
  asf_object_open_ = false;
  return true;
}

// Joins the pieces of a media object, which may be spread over several data packets, and hands the
// object on once its size is reached. Skipped pieces return true, so a lost packet does not end
// the reading; false is kept for impossible sizes.
bool WmaStreamFile::AddAsfPayload(uint32_t object, uint32_t offset, uint32_t object_size, int64_t time_ms,
                                  const uint8_t* data, size_t length) {
  if (object_size == 0 || object_size > kLargestMediaObject)
    return Fail("a media object of " + std::to_string(object_size) + " bytes");
  if (offset == 0) {
    // An object left incomplete was lost with a packet: dropped.
    asf_object_.clear();
    asf_object_open_ = true;
    asf_object_number_ = object;
    asf_object_size_ = object_size;
    asf_object_time_ = time_ms;
  } else if (!asf_object_open_ || object != asf_object_number_ || offset != asf_object_.size() ||
             object_size != asf_object_size_) {
    // A piece of an object whose start was not seen.
    return true;
  }
  // The collected bytes do not exceed the object's size, so the difference cannot wrap.
  if (length > asf_object_size_ - asf_object_.size())
    return Fail("a payload runs past its media object's size of " + std::to_string(asf_object_size_) + " bytes");
  asf_object_.insert(asf_object_.end(), data, data + length);
  if (asf_object_.size() == asf_object_size_) return FinishAsfObject();
  return true;
}

bool WmaStreamFile::ParseAsfDataPacket(const uint8_t* data, size_t size, uint64_t index) {
  const std::string where = "ASF data packet " + std::to_string(index) + ": ";
  Cursor c(data, size);
  uint32_t first = 0;
  if (!c.U8(&first)) return Fail(where + "empty");
  // With the top bit set, this byte describes error-correction data and its low four bits give the
  // length: 0x82 means 2 bytes to skip, and the flags follow them. With the bit clear, the byte is
  // itself the flags.
  if (first & 0x80u) {
    if ((first & 0x60u) != 0) return Fail(where + "error-correction data of a length type not read");
    if (!c.Skip(first & 0x0Fu)) return Fail(where + "error-correction data cut short");
    if (!c.U8(&first)) return Fail(where + "cut short");
  }
  uint32_t flags = first, properties = 0, packet_length = 0, sequence = 0, padding = 0, send_time = 0,
           duration = 0;
  // The calls stand in the order of the fields in the packet and must keep it. Flags of 0x08, for
  // instance, give a padding length of one byte and no packet length or sequence.
  if (!c.U8(&properties) || !c.Typed(flags >> 5, &packet_length) || !c.Typed(flags >> 1, &sequence) ||
      !c.Typed(flags >> 3, &padding) || !c.U32(&send_time) || !c.U16(&duration))
    return Fail(where + "payload parsing information cut short");
  size_t end = size;
  // Without a length field the packet fills its fixed size.
  if ((flags >> 5) & 3u) {
    if (packet_length > size) return Fail(where + "a packet length beyond the packet size");
    end = packet_length;
  }
  if (end < c.pos()) return Fail(where + "a packet length shorter than its own header");
  if (padding > end - c.pos()) return Fail(where + "padding longer than the packet");
  // Padding lies at the end. It is taken off here because a single payload has no length and
  // extends to end.
  end -= padding;
  const uint32_t replicated_type = properties & 3u, offset_type = (properties >> 2) & 3u,
                 object_type = (properties >> 4) & 3u, stream_type = (properties >> 6) & 3u;
  // A second cursor bounded by the shortened end, so that no payload can reach into the padding.
  Cursor p(data, end);
  p.Skip(c.pos());
  uint32_t count = 1, payload_length_type = 0;
  const bool multiple = flags & 1u;
  if (multiple) {
    uint32_t payload_flags = 0;
    if (!p.U8(&payload_flags)) return Fail(where + "payload flags cut short");
    // The low six bits are the count and the top two the type of the length fields: 0x83 means 3
    // payloads with 16-bit lengths.
    count = payload_flags & 0x3Fu;
    payload_length_type = payload_flags >> 6;
    if (payload_length_type == 0) return Fail(where + "multiple payloads without their lengths");
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t stream = 0, object = 0, offset = 0, replicated = 0;
    if (!p.Typed(stream_type, &stream) || !p.Typed(object_type, &object) || !p.Typed(offset_type, &offset) ||
        !p.Typed(replicated_type, &replicated) || !p.Has(replicated))
      return Fail(where + "payload " + std::to_string(i) + " header cut short");
    const uint8_t* rep = p.Here();
    p.Skip(replicated);
    // A single payload takes what is left; with several, the length field read next replaces this
    // value.
    uint32_t length = static_cast<uint32_t>(p.left());
    if (multiple && !p.Typed(payload_length_type, &length)) return Fail(where + "payload length cut short");
    if (!p.Has(length)) return Fail(where + "payload " + std::to_string(i) + " runs past the packet");
    const uint8_t* body = p.Here();
    p.Skip(length);
    // Checked only after the payload was skipped, so the cursor already stands at the next one.
    // The bit above the stream number is masked off.
    if ((stream & 0x7Fu) != asf_stream_) continue;
    auto time_of = [&](uint64_t presentation) {
      // With a lead time of 3000 ms, a presentation time of 3100 becomes 100, and one of 2000
      // becomes 0 instead of negative.
      return presentation >= asf_preroll_ms_ ? static_cast<int64_t>(presentation - asf_preroll_ms_) : 0;
    };
    if (replicated == 1) {
      // Compressed payload: the offset field is the presentation time and
      // whole objects follow, each behind its one-byte length.
      uint32_t delta = rep[0];
      Cursor sub(body, length);
      for (uint32_t k = 0; sub.left() > 0; ++k) {
        uint32_t n = 0;
        if (!sub.U8(&n) || !sub.Has(n)) return Fail(where + "a compressed payload cut short");
        // An object of length 0 adds nothing but still takes a number and a time step.
        if (n && !AddAsfPayload(object + k, 0, n, time_of(offset + static_cast<uint64_t>(k) * delta), sub.Here(), n))
          return false;
        sub.Skip(n);
      }
      continue;
    }
    // The first four replicated bytes are the media object's size and the next four its
    // presentation time, so fewer than 8 cannot be used.
    if (replicated < 8) return Fail(where + "replicated data of " + std::to_string(replicated) + " bytes");
    if (!AddAsfPayload(object, offset, Le32(rep), time_of(Le32(rep + 4)), body, length)) return false;
  }
  return true;
}

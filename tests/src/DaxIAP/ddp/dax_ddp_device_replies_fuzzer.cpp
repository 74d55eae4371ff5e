// Fuzz target of the remote device proxy's own reply decoding: each input is
// one reply as the protocol hands it over, read as the proxy reads it (its
// error through the connection's TakeReply, then, after an error 0, the
// values of "GetFileTransferSessionVersion", "RecvEAPData" or "OpenIAP").
// A reader written here from the wire format says what each reply must give;
// the proxy has to agree with it, and a failed read must leave the caller's
// output as it was.
//
// Input: byte 0 the request (modulo 3: 0 "GetFileTransferSessionVersion", 1
// "RecvEAPData", 2 "OpenIAP"), bit 0 of byte 1 the caller passing no output;
// the rest the reply's values, its error first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DDPBuffer.h"
#include "DaxArray.h"
#include "DaxDDPClientConnection.h"
#include "DaxDDPProtocol.h"
#include "DaxLogEx.h"
#include "DaxSharedPtr.h"
#include "DaxVfsDDPIAPDevice.h"
#include "DaxVfsDDPIAPDeviceImplClientStub.h"
#include "fuzz/fuzz_target.h"

namespace {

const DaxLogEx::Description kDeviceRepliesFuzzLogDescription = {"Velmora/iAP/VFS/DDP/fuzz", "device replies", 0};
const DaxLogEx::Logger s_deviceRepliesFuzzLog(kDeviceRepliesFuzzLogDescription);

// What an output holds before the decoding: a decoder that fails must
// leave it so.
const uint8_t kVersionBefore = 0xA5;
const uint32_t kTypeBefore = 0x5A5A5A5Au;
const uint8_t kEAPBefore[] = {0xEE, 0xEF, 0xF0};

// The wire format's reading of one reply, apart from the buffer's getters:
// kind byte, then a fixed number of big-endian bytes, or a u32 count and
// that many bytes (docs/ddp.md).
struct ReferenceReply {
  const uint8_t* values;
  size_t size;

  // The value of kind at offset with fixed bytes: true with *at moved
  // past it.
  bool Fixed(size_t* at, uint8_t kind, size_t bytes, uint32_t* value) const {
    if (*at >= size || values[*at] != kind || size - *at - 1 < bytes) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | values[*at + 1 + i];
    *value = v;
    *at += 1 + bytes;
    return true;
  }
};

void DeviceFuzzCheck(bool condition) {
  if (!condition) __builtin_trap();
}

// A reply of one fixed-size value after the error (at): decode(out) must
// give what the reference reads, and leave *out as it was when it fails.
template <typename T, typename Decode>
void CheckFixedReply(const ReferenceReply& reference, size_t at, uint8_t kind, size_t bytes, T before,
                     bool no_output, Decode decode) {
  T out = before;
  VelmoraError err = decode(no_output ? nullptr : &out);
  uint32_t value = 0;
  if (reference.Fixed(&at, kind, bytes, &value))
    DeviceFuzzCheck(err == DAX_OK && out == (no_output ? before : static_cast<T>(value)));
  else
    DeviceFuzzCheck(err == DAXERR_INVALID_ARG && out == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A reply without its error is an error line of the code under test;
  // written out, the lines would cost many times the input itself.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 2 || size - 2 > kDDPMaxLength - kDDPMinLength) return 0;
  const uint8_t request = data[0] % 3;
  const bool no_output = data[1] & 1;
  const ReferenceReply reference = {data + 2, size - 2};

  // The reply as the protocol hands it over: length word, id, type 1 (a
  // response), then the values; its position at the first value.
  std::vector<uint8_t> frame(kDDPHeaderSize + reference.size);
  const uint32_t length = static_cast<uint32_t>(frame.size() - 4);
  frame[0] = static_cast<uint8_t>(length >> 24);
  frame[1] = static_cast<uint8_t>(length >> 16);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  frame[7] = 1;
  frame[8] = 1;
  if (reference.size) memcpy(frame.data() + kDDPHeaderSize, reference.values, reference.size);
  dax::ReceivedBuffer received;
  received.buffer = dax::shared_ptr<DDPReadBuffer>::make();
  if (!received.buffer || received.buffer->assign(frame.data(), frame.size())) return 0;
  received.position = kDDPHeaderSize;

  dax::ReceivedBuffer reply;
  VelmoraError err = dax::ddp::ClientConnection::TakeReply(received, &reply, s_deviceRepliesFuzzLog, nullptr);
  size_t at = 0;
  uint32_t expected_error = 0;
  if (!reference.Fixed(&at, DDP_KIND_ERROR, 4, &expected_error)) {
    DeviceFuzzCheck(err == DAXERR_INVALID_ARG && !reply.buffer);
    return 0;
  }
  DeviceFuzzCheck(err == static_cast<VelmoraError>(expected_error));
  DeviceFuzzCheck(reply.buffer.get() == received.buffer.get() && reply.position == kDDPHeaderSize + at);
  // A reply with an error carries nothing the proxy reads.
  if (err) return 0;

  switch (request) {
    case 0:
      CheckFixedReply(reference, at, DDP_KIND_U8, 1, kVersionBefore, no_output, [&reply](uint8_t* version) {
        return DaxVfsDDPIAPDevice::DecodeFileTransferVersion(*reply.buffer, reply.position, version);
      });
      break;
    case 1: {
      DaxArray<uint8_t> bytes;
      if (bytes.append(kEAPBefore, sizeof(kEAPBefore))) return 0;
      err = DaxVfsDDPIAPDevice::DecodeEAPData(*reply.buffer, reply.position, no_output ? nullptr : &bytes);
      if (err == DAXERR_OUT_OF_MEMORY) return 0;
      uint32_t stated = 0;
      const bool whole = reference.Fixed(&at, DDP_KIND_BINARY, 4, &stated) && reference.size - at >= stated;
      if (whole && !no_output) {
        DeviceFuzzCheck(err == DAX_OK && bytes.length() == stated);
        DeviceFuzzCheck(stated == 0 || memcmp(bytes.data(), reference.values + at, stated) == 0);
      } else {
        DeviceFuzzCheck(err == (whole ? DAX_OK : DAXERR_INVALID_ARG));
        DeviceFuzzCheck(bytes.length() == sizeof(kEAPBefore) &&
                        memcmp(bytes.data(), kEAPBefore, sizeof(kEAPBefore)) == 0);
      }
      break;
    }
    default:
      CheckFixedReply(reference, at, DDP_KIND_U32, 4, kTypeBefore, no_output, [&reply](uint32_t* type) {
        return dax::ddp::IAPDeviceClient::DecodeDeviceType(*reply.buffer, reply.position, type, nullptr);
      });
      break;
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  // Kind bytes (bool, u8, u32, binary, error), small counts, and the bytes
  // of counts near their limits.
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x09\x0a\x0d\x7f\x80\xff", 12);
  corpus.rounds = 20000;
  return corpus;
}

// Fuzz target of the DDP protocol layer's frame reassembly: the input is the
// byte stream from the peer, cut into reads of sizes the input chooses. The
// protocol must hand the receive function exactly the messages a plain
// reference splitter finds, in order and byte for byte, and end the
// connection exactly where the reference meets a length word outside the
// frame or the stream ends inside a message. A request waiting all along is
// answered 14 at the end (its response never comes).
//
// Input: byte 0 chooses the read pieces (0 whole reads, else the largest
// piece of a body read), the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DaxDDPProtocol.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

using dax::DDPProtocolImpl;
using dax::ReceivedBuffer;
using dax::shared_ptr;

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A transport driven by the harness on its one thread: operations are only
// noted, and the harness completes them one at a time.
class SteppedTransport : public DDPTransport {
 public:
  VelmoraError connect(const DaxSockAddr&, DDPConnectCompletion) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError read(void* buffer, size_t count, DDPIoCompletion completion) override {
    if (reading) Fail("a second read while one is pending");
    reading = true;
    read_buffer = static_cast<uint8_t*>(buffer);
    read_count = count;
    read_done = completion;
    return DAX_OK;
  }
  VelmoraError write(const void*, size_t count, DDPIoCompletion completion) override {
    write_count = count;
    write_done = completion;
    return DAX_OK;
  }
  void close() override { closed = true; }
  void shutdown() override {}

  bool reading = false;
  uint8_t* read_buffer = nullptr;
  size_t read_count = 0;
  DDPIoCompletion read_done;
  size_t write_count = 0;
  DDPIoCompletion write_done;
  bool closed = false;
};

struct Frame {
  size_t begin;
  size_t size;
  uint8_t type;
};

// The reference: the messages of the stream, and whether it ends broken.
std::vector<Frame> Split(const uint8_t* data, size_t size) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (size - at >= 4) {
    uint32_t length = (uint32_t(data[at]) << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    if (length < kDDPMinLength || length > kDDPMaxLength || size - at - 4 < length) break;
    frames.push_back({at, 4 + size_t(length), data[at + 8]});
    at += 4 + length;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL), true);
  (void)quiet;
  if (size < 1) return 0;
  size_t piece = data[0] ? data[0] : SIZE_MAX;
  const uint8_t* stream = data + 1;
  size_t stream_size = size - 1;

  shared_ptr<SteppedTransport> transport = shared_ptr<SteppedTransport>::make();
  shared_ptr<DDPProtocolImpl> protocol = shared_ptr<DDPProtocolImpl>::make();
  protocol->set_self(protocol);
  std::vector<std::vector<uint8_t>> delivered;
  if (protocol->Create(shared_ptr<DDPTransport>(transport), [&](const ReceivedBuffer& r) {
        if (r.position != kDDPHeaderSize) Fail("a message handed out at another position");
        delivered.emplace_back(r.buffer->data(), r.buffer->data() + r.buffer->size());
      }) != DAX_OK)
    Fail("Create failed");
  protocol->start_receiving();

  size_t at = 0;
  while (transport->reading) {
    transport->reading = false;
    DDPIoCompletion done = static_cast<DDPIoCompletion&&>(transport->read_done);
    size_t want = transport->read_count;
    size_t count = want;
    if (want > 4 && count > piece) count = piece;
    VelmoraError error = DAX_OK;
    if (stream_size - at < count) {
      count = stream_size - at;
      error = DAXERR_END_OF_FILE;
    }
    memcpy(transport->read_buffer, stream + at, count);
    at += count;
    done(error, count);
  }
  if (!protocol->closed() || !transport->closed) Fail("the stream ended and the connection did not");

  std::vector<Frame> frames = Split(stream, stream_size);
  // Responses (types 1 and 7) are nobody's here and are dropped.
  size_t k = 0;
  for (const Frame& f : frames) {
    if (f.type == 1 || f.type == 7) continue;
    if (k >= delivered.size()) Fail("a message was not handed on");
    if (delivered[k].size() != f.size || memcmp(delivered[k].data(), stream + f.begin, f.size) != 0)
      Fail("a message was handed on with other bytes");
    ++k;
  }
  if (k != delivered.size()) Fail("more messages handed on than the stream holds");

  // After the end a request is answered 14 at once.
  shared_ptr<DDPSharedWriteBuffer> request = protocol->create_buffer(6);
  ReceivedBuffer answer = protocol->sync_send_buffer(request);
  uint64_t pos = answer.position;
  VelmoraError e = 0;
  if (!answer.buffer || answer.buffer->get_error(&pos, &e) || e != DAXERR_CANCELLED || answer.buffer->type() != 7)
    Fail("a request after the end was not answered 14");
  protocol->detach_transport();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x04\x05\x06\x07\x09\x0d\xff", 9);
  corpus.rounds = 20000;
  return corpus;
}

// Fuzz target of the iAP1 engine's input from the device. The first byte
// picks the mode:
//   bit 1 clear: the bytes after the second are a stream from the device,
//     fed in chunks (second byte: chunk size) through a scripted transport
//     to the link's receive thread, with answer-expecting requests pending
//     (bit 0: transaction ids turned off first; bit 2: the accessory
//     announces an incoming maximum payload of 100, so that longer lengths
//     are corrupt headers);
//   bit 1 set: a request and an answer packet built from the bytes, handed
//     to OnReceive, the answer also to OnTrackNewAudioAttributes.
// Seeds: dax_iap1_engine_fuzzer_seeds.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "DaxIAP1.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"
#include "iap1_link_support.h"
#include "scripted_transport.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Bytes;


void Stream(const uint8_t* data, size_t size, bool ids_off, bool small_maximum, size_t chunk) {
  auto wire = std::make_shared<dax_iap_test::Wire>();
  dax_iap_test::WireHook hook(wire);
  ctli_create_params params{};
  params.url = "usb://1-1";
  DaxIAPTransport transport;
  if (transport.Create(&params, nullptr) != DAX_OK) return;
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  if (small_maximum) pool->AddUint32(DAXMETANAME_IAP_INCOMING_MAX_PAYLOAD_SIZE, 0, 100);
  DaxIAPOpenParameters open;
  open.SetPool(pool);
  dax_iap_test::NullIAP1Owner owner;
  {
    DaxIAP1 engine;
    if (engine.Create(open, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr, &owner) == DAX_OK) {
      if (ids_off) wire->Push(dax_iap_test::IAP1Packet(0x00, 0x02, -1, {0x00, 0x13}));
      // Requests whose answers the stream may bring, by either pass.
      static const uint8_t kTrackInfo[] = {0, 0, 0, 0, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF};
      static const uint8_t kRecords[] = {1, 0, 0, 0, 0, 0, 0, 0, 3};
      engine.AsyncIAP1Command(nullptr, 0x04, 0x0040, 0x0041, 2, 0, kTrackInfo, sizeof kTrackInfo, 1);
      engine.AsyncIAP1Command(nullptr, 0x04, 0x001A, 0x001B, 2, 0, kRecords, sizeof kRecords, 2);
      engine.AsyncIAP1Command(nullptr, 0x04, 0x0010, 0x0011, 2, 0, nullptr, 0, 3);
      engine.AsyncIAP1Command(nullptr, 0x00, 0x07, 0x08, 0, 0, nullptr, 0, 4);
      for (size_t at = 0; at < size; at += chunk) wire->Push(Bytes(data + at, data + std::min(size, at + chunk)));
      // Until the receive thread took every chunk, or the link failed and
      // reads no more.
      for (int i = 0; i < 2000 && !owner.failed; ++i) {
        {
          std::lock_guard<std::mutex> lock(wire->mutex);
          if (!wire->live || wire->live->IncomingTakenLocked()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    transport.Abort();
    engine.Delete();
  }
  transport.Delete();
  pool->Release();
}

void Answer(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  uint32_t lingo = byte();
  uint32_t command = (byte() << 8) | byte();
  int32_t expected = static_cast<int16_t>((byte() << 8) | byte());
  int32_t tid = byte();
  uint8_t flags = byte();
  size_t length = byte();
  length = std::min(length, size - std::min(size, at));
  Bytes request_payload(data + at, data + at + length);
  at += length;
  uint32_t answer_lingo = byte();
  uint32_t answer_command = (byte() << 8) | byte();
  int32_t answer_tid = (flags & 0x08) ? -1 : byte();
  Bytes answer_payload(data + std::min(at, size), data + size);

  dax_iap_test::AsyncRequest request(lingo, command, expected, tid, request_payload, (flags & 0x02) != 0);
  request.cmd->async = flags & 0x01;
  int extra = (flags >> 4) & 3;
  for (int i = 0; i < extra; ++i) request.cmd->AddRef();
  dax_iap_test::PlainCmd answer(answer_lingo, answer_command, -1, answer_tid, answer_payload);
  DaxIAP1 engine;
  engine.OnReceive(request.cmd, answer.cmd);
  engine.OnTrackNewAudioAttributes(answer.cmd);
  for (int i = 0; i < extra; ++i) request.cmd->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A malformed input is an error line of the code under test; written
  // out, the lines would cost many times the input itself.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 2) return 0;
  if (data[0] & 0x02)
    Answer(data + 1, size - 1);
  else
    Stream(data + 2, size - 2, data[0] & 0x01, data[0] & 0x04, data[1] % 64 + 1);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x04\x06\x07\x08\x0A\x11\x1B\x27\x41\x55\xEE\xFF", 15);
  corpus.rounds = 1000;
  return corpus;
}

// Fuzz target of the USB transport's reception: the input is a list of
// packets (a length byte, then that many bytes; 0xFF a library error
// instead) fed one per library read to GetResponse, GetData into a
// growable and a fixed sink, and ReadEvent, as the first byte chooses.
// Reading stays inside the packets and memory bounded by what arrived.
//
// Then the oracle: the same packets (library errors left out) are the
// device's whole answer to one transaction of the engine on an opened
// handle (an in-process responder, responder_usb_lib.h), after which the
// device behaves. A well-formed GetPartialObject on the same handle then
// brings exactly the device's bytes, at the latest on its second try: no
// answer, however malformed, leaves the handle wedged or makes it report
// success with wrong data. The content is seeded from a hash of the input,
// so that no input can carry an answer to a request it does not know.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxMTPLibImpl.h"
#include "DaxMTPUsbTransport.h"
#include "fuzz/fuzz_target.h"
#include "responder_usb_lib.h"
#include "scripted_usb_lib.h"

namespace {

void CheckMtpReception(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "MTP reception: %s\n", what);
    std::abort();
  }
}

MtpResponderScript g_receptionResponder;

VelmoraError MakeReceptionResponderLib(void*, IDaxUSBLib** out) {
  *out = new MtpResponderUsbLib(&g_receptionResponder);
  return DAX_OK;
}

// The operations whose answer the input gives (never GetPartialObject,
// which the oracle asks).
const uint16_t kReceptionFuzzedOperations[] = {0x1004, 0x1005, 0x1007, 0x1008, 0x1006, 0x9805, 0x1001, 0x9810};
constexpr uint32_t kReceptionTimeoutMs = 10;
constexpr uint32_t kReceptionOracleBytes = 700;  // a container of more than one packet

uint32_t ReceptionSeed(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h | 1;  // never 0, which reads zeros
}

// The oracle (above): packets, each a length byte and its bytes.
void CheckAWellFormedTransactionAfter(const uint8_t* data, size_t size, const std::vector<uint8_t>& transfers) {
  uint16_t code = kReceptionFuzzedOperations[(data[0] >> 2) % (sizeof kReceptionFuzzedOperations / 2)];
  std::vector<uint8_t> script = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), 3,
                                 static_cast<uint8_t>(transfers.size()), static_cast<uint8_t>(transfers.size() >> 8)};
  script.insert(script.end(), transfers.begin(), transfers.end());
  g_receptionResponder.Load(script.data(), script.size());
  g_receptionResponder.SetPartialSeed(0);
  DaxMTPLibImpl lib;
  DaxMTPDevAttrs attributes = {};
  CheckMtpReception(lib.CreateMTPDevice("mtp://1-2", attributes, nullptr) == DAX_OK, "the responder opens");
  CheckMtpReception(lib.OpenMTPDevice(nullptr, kReceptionTimeoutMs) == DAX_OK, "the session opens");
  DaxPTPContainer request = {};
  request.code = code;
  request.paramCount = 1;
  request.params[0] = 1;
  DaxMTPMemoryBuffer sink(1);
  uint16_t rc = lib.ExecutePTPTransaction(&request, nullptr, (data[0] & 2) ? &sink : nullptr, kReceptionTimeoutMs);
  // An answer taken as complete leaves whatever followed it: bytes no
  // device sends unasked, and no longer this transaction's.
  if (rc == DAX_PTP_RC_OK) g_receptionResponder.DropQueued();
  const uint32_t seed = ReceptionSeed(data, size);
  g_receptionResponder.SetPartialSeed(seed);
  std::vector<uint8_t> page(kReceptionOracleBytes);
  VelmoraError e = DAXERR_UNEXPECTED;
  for (int attempt = 0; attempt < 2 && e != DAX_OK; ++attempt) {
    uint32_t received = 0;
    e = lib.GetPartialObject(kReceptionTimeoutMs * 10, 2, 100, kReceptionOracleBytes, page.data(), &received);
    if (e != DAX_OK) continue;
    CheckMtpReception(received == kReceptionOracleBytes, "a well-formed read after the exchange came short");
    for (uint32_t i = 0; i < received; ++i)
      CheckMtpReception(page[i] == MtpResponderScript::PartialByte(seed, 100 + i),
                        "a well-formed read after the exchange succeeded with wrong data");
  }
  CheckMtpReception(e == DAX_OK, "the handle stayed wedged after the exchange");
  lib.CloseMTPDevice();
  lib.DestroyMTPDevice();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = [] {
    DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
    DaxUSBLibFactory::SetCreateHook(&MakeReceptionResponderLib, nullptr);
    return true;
  }();
  (void)installed;
  if (size < 1) return 0;
  ScriptedUsbLib lib;
  lib.maxTransferSize = 64;
  size_t fed = 0;
  std::vector<uint8_t> transfers;
  for (size_t at = 1; at < size;) {
    uint8_t n = data[at++];
    if (n == 0xFF) {
      lib.bulkReads.push_back(ScriptedUsbLib::Value(-static_cast<int>(at % 15)));
      continue;
    }
    size_t take = n < size - at ? n : size - at;
    std::vector<uint8_t> packet(data + at, data + at + take);
    at += take;
    fed += take;
    lib.bulkReads.push_back(ScriptedUsbLib::Bytes(packet));
    lib.interruptReads.push_back(ScriptedUsbLib::Bytes(packet));
    transfers.push_back(static_cast<uint8_t>(take));
    transfers.insert(transfers.end(), packet.begin(), packet.end());
  }
  DaxPTPConfig config = {1, 0, 0, 0x81, 64, 0x02, 64, 0x83, 64};
  DaxMTPUsbTransport transport;
  CheckMtpReception(transport.Create(&lib, lib.Device(), "mtp://fuzz", &config, 0), "create");
  DaxPTPContainer record = {};
  record.code = static_cast<uint16_t>(0x1000 | (data[0] >> 4));
  switch (data[0] & 3) {
    case 0:
      transport.GetResponse(&record, 10);
      break;
    case 1: {
      DaxMTPMemoryBuffer sink(1);
      transport.GetData(record, &sink, 10);
      CheckMtpReception(sink.Size() <= fed, "more data than arrived");
      CheckMtpReception(sink.Capacity() <= fed + 64 + 64, "memory beyond what arrived");
      break;
    }
    case 2: {
      uint8_t fixed[100];
      DaxMTPMemoryBuffer sink(fixed, sizeof fixed);
      transport.GetData(record, &sink, 10);
      CheckMtpReception(sink.Size() <= sizeof fixed, "fixed sink overrun");
      break;
    }
    default:
      transport.ReadEvent(&record, 10);
      break;
  }
  if (transfers.size() <= 0xFFFF) CheckAWellFormedTransactionAfter(data, size, transfers);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x0C\x10\x20\x40\xFF\x18", 11);
  corpus.rounds = 20000;
  return corpus;
}

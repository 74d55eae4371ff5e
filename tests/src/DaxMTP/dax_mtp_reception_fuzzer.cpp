// Fuzz target of the USB transport's reception: the input is a list of
// packets (a length byte, then that many bytes; 0xFF a library error
// instead) fed one per library read to GetResponse, GetData into a
// growable and a fixed sink, and ReadEvent, as the first byte chooses.
// Reading stays inside the packets and memory bounded by what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxLogEx.h"
#include "DaxMTPUsbTransport.h"
#include "fuzz/fuzz_target.h"
#include "scripted_usb_lib.h"

namespace {

void CheckMtpReception(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "MTP reception: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 1) return 0;
  ScriptedUsbLib lib;
  lib.maxTransferSize = 64;
  size_t fed = 0;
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
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x0C\x10\x20\x40\xFF\x18", 11);
  corpus.rounds = 20000;
  return corpus;
}

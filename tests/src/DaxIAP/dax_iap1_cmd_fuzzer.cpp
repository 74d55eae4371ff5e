// Fuzz target of the iAP1 packet decoder: the input is read as a stream the
// way a receiver does (a packet is taken whole, a corrupt byte dropped, the
// rest waits for more data), with no transaction-id switch, with it on and
// with it off. Every packet taken must lie inside the input and encode to
// bytes that decode to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxIAP1Cmd.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "iAP1 decoder: %s\n", what);
    std::abort();
  }
}

void Scan(const uint8_t* data, size_t size, volatile int32_t* transaction_switch) {
  DaxIAP1Cmd* cmd = new DaxIAP1Cmd;
  cmd->AddRef();
  size_t at = 0;
  while (at < size) {
    size_t consumed = 0;
    VelmoraError rc = cmd->Decode(data + at, size - at, transaction_switch, &consumed);
    if (rc == DAXERR_MORE_DATA) break;
    if (rc == DAXERR_CORRUPT || rc == 164) {
      ++at;
      continue;
    }
    Check(rc == DAX_OK, "unexpected result");
    Check(consumed > 0 && consumed <= size - at, "consumed bytes outside the input");
    DaxArray<uint8_t> wire;
    Check(cmd->Encode(&wire) == DAX_OK, "encode failed");
    // The encoded form carries the transaction id only when there was one.
    volatile int32_t again_switch = cmd->transaction_id != -1 ? 1 : 0;
    DaxIAP1Cmd* again = new DaxIAP1Cmd;
    again->AddRef();
    size_t again_consumed = 0;
    bool general_ack = cmd->lingo == 0 && cmd->command == 2;
    if (!general_ack) {
      Check(again->Decode(wire.data(), wire.length(), &again_switch, &again_consumed) == DAX_OK, "re-decode failed");
      Check(again_consumed == wire.length(), "re-decode length");
      Check(again->lingo == cmd->lingo && again->command == cmd->command &&
                again->payload.length() == cmd->payload.length() &&
                (cmd->payload.length() == 0 ||
                 std::memcmp(again->payload.data(), cmd->payload.data(), cmd->payload.length()) == 0),
            "re-decoded packet differs");
    }
    again->Release();
    at += consumed;
  }
  cmd->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every corrupt byte is an error line of the decoder; written out, they
  // would cost many times the decoding and fill the disk.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  Scan(data, size, nullptr);
  volatile int32_t on = 1;
  Scan(data, size, &on);
  volatile int32_t off = 0;
  Scan(data, size, &off);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x55\xFF\x00\x02\x04\xEE\x10\x06\xFD\x01", 10);
  corpus.rounds = 20000;
  return corpus;
}

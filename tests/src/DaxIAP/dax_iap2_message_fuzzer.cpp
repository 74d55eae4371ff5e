// Fuzz target of the control-session message decoder and of nested group
// decoding: every entry taken must lie inside the input, a decoded message
// must encode to exactly the bytes it was read from, every entry read as a
// text stays inside it, and every entry's data
// is tried again as a nested group, a few levels deep.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DaxIAP2Message.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

void CheckIap2Message(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "iAP2 message decoder: %s\n", what);
    std::abort();
  }
}

void WalkNested(const DaxIAP2Message::Group& group, const uint8_t* begin, const uint8_t* end, int depth) {
  for (uint32_t i = 0; i < group.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& e = group.At(i);
    CheckIap2Message(e.id <= 0xFFFF, "id wider than 16 bits");
    if (e.length == 0) continue;
    CheckIap2Message(e.data >= begin && e.data + e.length <= end, "entry outside the input");
    // Every parameter read as a text stays within the parameter.
    DaxIAP2Texts texts;
    if (const char* text = texts.Read(e)) CheckIap2Message(std::strlen(text) < e.length + 1, "text too long");
    if (depth == 0) continue;
    DaxIAP2Message::Group nested;
    if (nested.Decode(e.data, e.length) == DAX_OK) WalkNested(nested, e.data, e.data + e.length, depth - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The link logs every refused packet and byte; written out, the lines
  // would cost many times the parsing.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  DaxIAP2Message message(0);
  VelmoraError rc = message.Decode(data, size);
  if (rc == DAX_OK) {
    DaxArray<uint8_t> wire;
    CheckIap2Message(message.Encode(&wire) == DAX_OK, "encode failed");
    CheckIap2Message(wire.length() == size && std::memcmp(wire.data(), data, size) == 0,
                     "encoding differs from the bytes read");
    WalkNested(message.Params(), data, data + size, 4);
  } else {
    CheckIap2Message(rc == DAXERR_INVALID_ARG || rc == DAXERR_CORRUPT || rc == DAXERR_MORE_DATA, "unexpected result");
  }
  // The same bytes as a bare parameter list.
  DaxIAP2Message::Group group;
  if (group.Decode(data, size) == DAX_OK) WalkNested(group, data, data + size, 4);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x40\x00\x04\x05\x06\x09\x0D\x11\x17\x1B\xFF", 11);
  corpus.rounds = 20000;
  return corpus;
}

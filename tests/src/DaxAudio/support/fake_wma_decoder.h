// A scripted stand-in for the WMA decoder instance, linked instead of the
// real one into the codec class's loop test: every packet's first byte says
// what the decoder does with it, and every call is recorded.
#pragma once

#include <cstdint>
#include <vector>

namespace wma_fake {

// First byte of a packet:
//   1..0x7F  that many samples per channel become ready and are delivered;
//   kSwallow samples become ready, but retrieval gives none (a rate
//            conversion whose phase swallows the block) and asks for input;
//   kStall   samples become ready, retrieval gives none and still claims PCM;
//   kBadStatus the decoder writes a status word it never uses (7);
//   kCorrupt submission fails and writes status 0.
enum : uint8_t { kSwallow = 0xE0, kStall = 0xE1, kBadStatus = 0xE2, kCorrupt = 0xE3 };

struct Submission {
  uint8_t first;
  int32_t length;
  int32_t timeValid;
  int64_t time;
};

struct Record {
  std::vector<Submission> submissions;
  int resets = 0;
  int opens = 0;
  int destroyed = 0;
  int32_t openResult = 0;
};

// The record of the process's fake decoder calls; Clear() between tests.
Record& Calls();
void Clear();

}  // namespace wma_fake

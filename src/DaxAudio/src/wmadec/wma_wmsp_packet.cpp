/*
 * Parses packet headers and walks a superframe's bits without decoding them, using a cursor that
 * refuses to pass its limit. The superframe walk needs a set-up whose frame-type table and field
 * widths are already filled, and it records the descriptors and bit lengths it finds.
 */
#include "wma_wmsp_packet.h"

#include "wma_result.h"
#include "wma_wmsp_bits.h"
#include "wma_wmsp_setup.h"

namespace {

// A bounded MSB-first cursor over the bits given.
struct WmspCursor {
  const uint8_t* data;
  int32_t limit;
  int32_t pos;

  // On failure neither the position nor the value changes; the 64-bit sum keeps the comparison
  // from overflowing.
  bool Take(int32_t n, uint32_t* value) {
    if (n < 0 || static_cast<int64_t>(pos) + n > limit) return false;
    *value = wma_wmsp_read_bits(data, pos, n);
    pos += n;
    return true;
  }
  bool Skip(int64_t n) {
    if (n < 0 || pos + n > limit) return false;
    pos += static_cast<int32_t>(n);
    return true;
  }
};

}  // namespace

int32_t wma_voice_read_packet_header(const uint8_t* packet, uint32_t bytes, int32_t spilloverWidth,
                                     WmspPacketHeader* header) {
  // The cap keeps bytes * 8 within int32_t.
  if (bytes > 0x0FFFFFFFu) bytes = 0x0FFFFFFFu;
  WmspCursor c = {packet, static_cast<int32_t>(bytes * 8), 0};
  uint32_t v = 0;
  if (!c.Take(4, &v)) return WMA_E_FAIL;
  header->sequence = static_cast<uint8_t>(v);
  if (!c.Take(1, &v)) return WMA_E_FAIL;
  header->residualLsps = static_cast<uint8_t>(v);
  uint32_t count = 0;
  do {
    if (!c.Take(6, &v)) return WMA_E_FAIL;
    // Fields of 63, 63 and 5 give 131; a count of exactly 63 needs a following 0.
    count += v;
  } while (v == 63);
  header->superframes = count;
  if (!c.Take(spilloverWidth, &v)) return WMA_E_FAIL;
  header->spilloverBits = v;
  header->headerBits = c.pos;
  return WMA_OK;
}

int32_t wma_voice_check_superframe(const uint8_t* buffer, int32_t bits, const WmspSetup* setup,
                                   int32_t residualLsps, WmspSuperframeInfo* info) {
  WmspCursor c = {buffer, bits, 0};
  uint32_t v = 0;
  if (!c.Take(1, &v)) return WMA_E_NEED_INPUT;
  info->samples = 480;
  if (v != 0) {
    if (!c.Take(12, &v)) return WMA_E_NEED_INPUT;
    if (v > 480) return WMA_E_FAIL;
    info->samples = static_cast<int32_t>(v);
  }
  if (residualLsps != 0 && !c.Skip(setup->superframeLspBits)) return WMA_E_NEED_INPUT;
  for (int32_t f = 0; f < 3; ++f) {
    if (residualLsps == 0 && !c.Skip(setup->frameLspBits)) return WMA_E_NEED_INPUT;
    // 2-bit steps: 00, 01 and 10 end the code; 11 goes on, up to the eighth
    // step, where all four values are codes.
    int32_t index = 0;
    for (int32_t step = 0;; ++step) {
      if (!c.Take(2, &v)) return WMA_E_NEED_INPUT;
      if (v != 3 || step == 7) {
        // The bits 11 11 01 stop at step 2 with v = 1, giving index 7. The largest index is 3 * 7
        // + 3 = 24, the last slot of frameTypes.
        index = 3 * step + static_cast<int32_t>(v);
        break;
      }
    }
    int16_t id = setup->frameTypes[index];
    if (id < 0) return WMA_E_FAIL;
    info->descriptors[f] = id;
    int32_t frameBits = wma_voice_descriptor_bits(setup, id);
    if (frameBits < 0) return WMA_E_FAIL;
    if (!c.Skip(frameBits)) return WMA_E_NEED_INPUT;
  }
  info->dataBits = c.pos;
  if (!c.Take(1, &v)) return WMA_E_NEED_INPUT;
  if (v != 0) {
    if (!c.Take(4, &v)) return WMA_E_NEED_INPUT;
    // A field value of 2 skips 30 bits; these count in totalBits but not in dataBits.
    if (!c.Skip(10 * (static_cast<int64_t>(v) + 1))) return WMA_E_NEED_INPUT;
  }
  info->totalBits = c.pos;
  return WMA_OK;
}

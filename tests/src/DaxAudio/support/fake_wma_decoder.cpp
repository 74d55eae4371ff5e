/*
 * Answers the decoder's entry points from one saved byte instead of decoding. Submission stores
 * the packet's first byte and time, and the decode and retrieval calls that follow choose their
 * results from them, so each packet has to be drained before the next is submitted. That byte, the
 * time and the call record are shared by the whole process, while the status word is kept in each
 * instance.
 */
#include "fake_wma_decoder.h"

#include <cstdlib>
#include <cstring>

#include "wma_decoder.h"
#include "wma_open.h"

namespace wma_fake {

namespace {
Record g_record;
// What the last packet asked for.
uint8_t g_pending = 0;
int64_t g_time = 0;
}  // namespace

Record& Calls() { return g_record; }
void Clear() {
  // A fresh record also puts openResult back to 0, so a scripted open failure ends with its test.
  g_record = Record();
  g_pending = 0;
}

}  // namespace wma_fake

using wma_fake::g_pending;
using wma_fake::g_time;

WmaDecoder* wma_dec_create() { return static_cast<WmaDecoder*>(calloc(1, sizeof(WmaDecoder))); }

void wma_dec_destroy(WmaDecoder* decoder) {
  ++wma_fake::Calls().destroyed;
  free(decoder);
}

int32_t wma_dec_open(WmaDecoder* decoder, const WmaFormat*, const WmaPcmFormat*, const WmaDecoderOptions*,
                     uint32_t* status) {
  ++wma_fake::Calls().opens;
  // A scripted failure is counted as an open but leaves both status words unwritten.
  if (wma_fake::Calls().openResult) return wma_fake::Calls().openResult;
  decoder->status = *status = WMA_STATUS_INPUT_NEEDED;
  return WMA_OK;
}

int32_t wma_dec_reset(WmaDecoder* decoder) {
  ++wma_fake::Calls().resets;
  if (decoder) decoder->status = WMA_STATUS_INPUT_NEEDED;
  return WMA_OK;
}

int32_t wma_dec_submit_packet(WmaDecoder* decoder, const uint8_t* data, int32_t length, int32_t, int32_t,
                              int32_t timeValid, int64_t time, uint32_t* status) {
  // The first byte is read unconditionally, so a packet needs at least one byte.
  wma_fake::Calls().submissions.push_back({data[0], length, timeValid, time});
  g_pending = data[0];
  g_time = time;
  if (g_pending == wma_fake::kCorrupt) {
    *status = decoder->status = WMA_STATUS_RESET_NEEDED;
    return WMA_E_CORRUPT;
  }
  *status = decoder->status = WMA_STATUS_DECODING;
  return WMA_OK;
}

int32_t wma_dec_decode(WmaDecoder* decoder, uint32_t* readyCount, uint32_t* status) {
  // The ready count stays unwritten on this path.
  if (g_pending == wma_fake::kBadStatus) {
    *status = decoder->status = 7;
    return WMA_OK;
  }
  // The special bytes announce 4 samples; a plain 5 announces 5, and 0 asks for input.
  bool special = g_pending >= wma_fake::kSwallow;
  *readyCount = special ? 4 : g_pending;
  *status = decoder->status = *readyCount ? WMA_STATUS_PCM_READY : WMA_STATUS_INPUT_NEEDED;
  return WMA_OK;
}

int32_t wma_dec_get_pcm(WmaDecoder* decoder, uint32_t wanted, uint32_t* delivered, uint8_t* buffer,
                        uint32_t bufferSize, uint32_t*, uint64_t* timeStamp, uint32_t* status,
                        const WmaDecoderOptions*) {
  *delivered = 0;
  if (g_pending == wma_fake::kSwallow) {
    *status = decoder->status = WMA_STATUS_INPUT_NEEDED;
    return WMA_OK;
  }
  if (g_pending == wma_fake::kStall) {
    *status = decoder->status = WMA_STATUS_PCM_READY;
    return WMA_OK;
  }
  // Every sample carries the packet's byte; the time is the packet's plus 1 ms.
  memset(buffer, g_pending, bufferSize);
  *delivered = wanted;
  *timeStamp = static_cast<uint64_t>(g_time + 10000);
  *status = decoder->status = WMA_STATUS_INPUT_NEEDED;
  return WMA_OK;
}

/*
 * Turns buffers of WMA packets into 16-bit PCM by following the decoder's status word. CreateCodec
 * parses the format block, opens the decoder and sizes the PCM buffer, and has to succeed before
 * Decode can produce sound. Decode then submits packets, runs the decoder and passes PCM to the
 * callback until the input is used up. The status word and the resync flag outlive each call, so a
 * Decode resumes where the last one stopped, while Flush, Discontinuity and Stop put both back to
 * their starting state.
 */
#include "codec_wma.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "DaxLogEx.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "codec_wma_format_block.h"
#include "wma_config.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_open.h"

namespace {

const DaxLogEx::Description kCodecWmaLogDescription = {"Velmora/Audio/Codec/WMA", "DaxCodecWMA", 0};
const DaxLogEx::Logger s_codecWmaLog(kCodecWmaLogDescription);

// t x mul / div without overflow for every t and the small factors used here.
int64_t MulDiv64(int64_t t, int64_t mul, int64_t div) {
  // Splitting t into q * div + r keeps the remainder product below div * mul. For t = 10000, mul =
  // 1000, div = 7056: q = 1 and r = 2944, so the result is 1000 + 2944000 / 7056 = 1417. Working
  // on the magnitude makes negative times round towards zero as well.
  bool negative = t < 0;
  // Negating in unsigned arithmetic also gives the magnitude of the smallest int64_t, whose signed
  // negation would overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
  uint64_t q = u / static_cast<uint64_t>(div), r = u % static_cast<uint64_t>(div);
  uint64_t v = q * static_cast<uint64_t>(mul) + r * static_cast<uint64_t>(mul) / static_cast<uint64_t>(div);
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

}  // namespace

DaxCodecWMA::DaxCodecWMA()
    : m_decoder(nullptr), m_resync(1), m_status(WMA_STATUS_INPUT_NEEDED), m_readyCount(0), m_options(), m_input(), m_output(),
      m_pcm(nullptr), m_pcmSize(0), m_pcmCapacity(0) {}

DaxCodecWMA::~DaxCodecWMA() {
  if (m_decoder) wma_dec_destroy(m_decoder);
  free(m_pcm);
}

// One second is 70,560,000 engine units and 10,000,000 decoder units. Both directions truncate, so
// a round trip can lose a little: 10000 becomes 1417 and comes back as 9998.
int64_t DaxCodecWMA::EngineToDecoderTime(int64_t t) { return MulDiv64(t, 1000, 7056); }
int64_t DaxCodecWMA::DecoderToEngineTime(int64_t t) { return MulDiv64(t, 7056, 1000); }

VelmoraError DaxCodecWMA::CreateCodec() {
  DAXLOG(s_codecWmaLog, DaxLogEx::LEVEL_DEBUG, "CreateCodec()");
  // A decoder left from an earlier call is opened again rather than replaced.
  if (!m_decoder) m_decoder = wma_dec_create();
  if (!m_decoder) return DAXERR_OUT_OF_MEMORY;
  m_options = WmaDecoderOptions();
  m_input = WmaFormat();
  m_output = WmaPcmFormat();
  if (m_format_kind != DAX_FORMAT_BLOCK_WAVE || !m_format) return DAXERR_WRONG_SOURCE;
  if (!wma_wave_block_parse(m_format, m_format_length, &m_input)) return DAXERR_WRONG_SOURCE;
  // The output keeps the stream's own rate, channels and mask; just the sample format is fixed, at
  // 16 bits in 2 bytes.
  m_output.sampleRate = m_input.sampleRate;
  m_output.channels = m_input.channels;
  m_output.channelMask = m_input.channelMask;
  m_output.validBits = 16;
  m_output.containerBytes = 2;
  m_output.reserved = 0;
  uint32_t status = 0;
  if (wma_dec_open(m_decoder, &m_input, &m_output, &m_options, &status) != WMA_OK) return DAXERR_WRONG_SOURCE;
  // Retrieval fills the buffer in the coded container before the 16-bit
  // conversion and gives what does not fit at the next call: one frame in
  // the widest container, taken here, serves every Decode without growing.
  const WmaCore* core = m_decoder->core;
  // The decoder may hold more channels than it outputs, so the larger count sizes the buffer.
  const uint32_t coded = core ? core->allocChannels : 0;
  const uint32_t channels = coded > m_output.channels ? coded : m_output.channels;
  const uint32_t frame = core && core->frameSize ? core->frameSize : 2048;
  // Four bytes is the widest container: 2048 samples of 2 channels reserve 16384 bytes, twice what
  // the 16-bit result fills.
  if (!ReservePcm(uint64_t{frame} * channels * 4)) return DAXERR_OUT_OF_MEMORY;
  m_resync = 1;
  m_status = WMA_STATUS_INPUT_NEEDED;
  return DAX_OK;
}

void DaxCodecWMA::ResetDecoder() {
  m_resync = 1;
  m_status = WMA_STATUS_INPUT_NEEDED;
  wma_dec_reset(m_decoder);
}

VelmoraError DaxCodecWMA::Flush() {
  ResetDecoder();
  return DAX_OK;
}

VelmoraError DaxCodecWMA::Discontinuity() {
  ResetDecoder();
  return DAX_OK;
}

VelmoraError DaxCodecWMA::Stop() {
  ResetDecoder();
  return DAX_OK;
}

bool DaxCodecWMA::ReservePcm(uint64_t bytes) {
  // The limit keeps the size within the 32-bit size fields.
  if (bytes > 0x7FFFFFFFu) return false;
  if (bytes > m_pcmCapacity) {
    // The result goes to a local first: when realloc fails the old block is still valid and still
    // owned by m_pcm.
    uint8_t* grown = static_cast<uint8_t*>(realloc(m_pcm, static_cast<size_t>(bytes)));
    if (!grown) return false;
    m_pcm = grown;
    m_pcmCapacity = static_cast<uint32_t>(bytes);
  }
  // The size follows the request while the capacity never shrinks; Decode offers the decoder
  // m_pcmSize bytes, not the capacity.
  m_pcmSize = static_cast<uint32_t>(bytes);
  return true;
}

VelmoraError DaxCodecWMA::Decode(const void* data, uint64_t length, int64_t timestamp, uint32_t timestamp_valid) {
  // The zero test has to come first, since the remainder by a zero alignment is undefined.
  if (m_block_align == 0 || length % m_block_align != 0) return DAXERR_CORRUPT;
  // This is tested on entry alone: after a reset in the middle of a buffer, its remaining packets
  // are still submitted.
  if (m_resync && !timestamp_valid) return DAX_OK;
  if (!m_decoder) return DAXERR_UNEXPECTED;
  const uint8_t* input = static_cast<const uint8_t*>(data);
  // A null buffer counts as empty, yet the loop still runs and drains what the decoder has
  // pending.
  uint64_t remaining = input ? length : 0;
  int64_t t = EngineToDecoderTime(timestamp);
  // A typical pass goes from INPUT_NEEDED to DECODING to PCM_READY and on as the decoder directs.
  // The normal way out is INPUT_NEEDED with no bytes remaining.
  for (;;) {
    switch (m_status) {
      case WMA_STATUS_RESET_NEEDED:
        ResetDecoder();
        continue;
      case WMA_STATUS_INPUT_NEEDED: {
        if (remaining == 0) return DAX_OK;
        // The submission's result is in the status word it writes.
        wma_dec_submit_packet(m_decoder, input, static_cast<int32_t>(m_block_align), 1, 0, m_resync ? 1 : 0, t,
                              &m_status);
        // The first packet after a reset carries the resync flag; clearing it here lets the
        // following ones continue the stream.
        m_resync = 0;
        input += m_block_align;
        remaining -= m_block_align;
        continue;
      }
      case WMA_STATUS_DECODING: {
        uint32_t ready = 0;
        wma_dec_decode(m_decoder, &ready, &m_status);
        m_readyCount = ready;
        continue;
      }
      case WMA_STATUS_PCM_READY: {
        // Bytes for one sample of every channel: stereo gives 4, so 2048 produced samples are
        // delivered as 8192 bytes.
        uint64_t frameBytes = 2ull * m_output.channels;
        uint32_t produced = 0;
        uint64_t pcmTime = 0;
        int32_t result = wma_dec_get_pcm(m_decoder, m_readyCount, &produced, m_pcmSize ? m_pcm : nullptr, m_pcmSize,
                                         nullptr, &pcmTime, &m_status, &m_options);
        if (produced == 0) {
          // Nothing came out, but the buffer's other packets still have to be
          // decoded: the status word leads on. A decoder that still claims
          // PCM it does not give would hold the loop here: it is reset.
          if (m_status == WMA_STATUS_PCM_READY) m_status = WMA_STATUS_RESET_NEEDED;
          continue;
        }
        // Samples that come with a failure code are not delivered; the status word the call left
        // decides the next step.
        if (wma_failed(result)) continue;
        VelmoraMediaType type;
        MediaTypeInit(&type);
        type.major_type = 2;
        type.subtype = 4131;
        type.layout = 2;
        type.sample_rate = m_output.sampleRate;
        type.channels = m_output.channels;
        type.channel_mask = m_output.channelMask;
        type.bits_per_sample = 16;
        type.sample_format = 3;
        type.block_align = m_output.channels * 2;
        type.bytes_per_second = m_output.sampleRate * m_output.channels * 2;
        // The time comes from the decoder with each block of PCM, not from the buffer's timestamp,
        // so several blocks from one buffer can carry different times.
        VelmoraError err = m_callback->DeliverPCM(m_pcm, produced * frameBytes, &type,
                                                  DecoderToEngineTime(static_cast<int64_t>(pcmTime)), 1);
        // Leaves the rest of the buffer unsubmitted. The status word is kept, so the next Decode
        // goes on from the state after this block.
        if (err) return err;
        continue;
      }
      default:
        return DAXERR_UNEXPECTED;
    }
  }
}

DAX_PLUGIN_EXPORT VelmoraError DaxCreateCodecWMA(void** out, DaxClassAttributes& attributes) {
  // Identifiers are compared by text, so equal strings at different addresses match.
  if (!attributes.iid || strcmp(attributes.iid, IDaxAudioCodec::iid) != 0) return DAXERR_NOT_MINE;
  DaxCodecWMA* codec = new (std::nothrow) DaxCodecWMA;
  if (!codec) return DAXERR_OUT_OF_MEMORY;
  // The factory's own reference keeps the object alive through Create and QueryInterface, and is
  // dropped on success and failure alike.
  codec->AddRef();
  VelmoraError err = codec->Create(attributes);
  // The base answers for its identifier object; the engine may hand over an
  // equal string of its own.
  if (!err) err = codec->QueryInterface(out, IDaxAudioCodec::iid);
  codec->Release();
  return err;
}

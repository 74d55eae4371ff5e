#ifndef CODEC_WMA_H
#define CODEC_WMA_H

// DaxCodecWMA: the media engine's decoder of Windows Media Audio streams
// (WAVE format tags 0x0160 to 0x0163). It owns one WmaDecoder, cuts every
// input buffer into packets of the stream's block alignment, drives the
// decoder by its status word and hands interleaved signed 16-bit PCM to the
// engine's callback. All operations run on the engine's decoding thread,
// one at a time; the object takes no lock.

#include <stdint.h>

#include "DaxAudioCodec.h"
#include "wma_decoder_options.h"
#include "wma_format.h"
#include "wma_pcm_format.h"

struct WmaDecoder;

class DaxCodecWMA : public DaxAudioCodec {
 public:
  DaxCodecWMA();

  // Creates and opens the decoder for the stored format block: 0, 12 (no
  // memory for the decoder) or 20 (not a WAVE block, a tag other than 0x0160
  // to 0x0163, a block too short for its tag, or a stream the decoder
  // refuses).
  VelmoraError CreateCodec() override;
  // Flush, Discontinuity and Stop reset the decoder; the next buffer needs a
  // timestamp. Always 0.
  VelmoraError Flush() override;
  VelmoraError Discontinuity() override;
  VelmoraError Stop() override;
  // Decodes every packet of the buffer (length a multiple of the block
  // alignment, else 38) and delivers its PCM through the callback before it
  // returns: 0, 10 (a status word the decoder never writes), 12 (the PCM
  // buffer cannot grow) or the callback's nonzero result. After a reset a
  // buffer without a valid timestamp is dropped (0).
  VelmoraError Decode(const void* data, uint64_t length, int64_t timestamp, uint32_t timestamp_valid) override;

  // The parsed stream and output formats (valid after a successful CreateCodec).
  const WmaFormat& input_format() const { return m_input; }
  const WmaPcmFormat& output_format() const { return m_output; }

  // Engine time to the decoder's 100 ns units
  // and back: x 1000 / 7056 and x 7056 / 1000, exact in 64 bits.
  static int64_t EngineToDecoderTime(int64_t t);
  static int64_t DecoderToEngineTime(int64_t t);

 protected:
  ~DaxCodecWMA() override;

 private:
  void ResetDecoder();
  // The PCM buffer holds at least bytes; false when it cannot grow.
  bool ReservePcm(uint64_t bytes);

  WmaDecoder* m_decoder;     // owned; null until CreateCodec
  uint32_t m_resync;         // the next packet carries the buffer's time; buffers without one are dropped
  uint32_t m_status;         // the decoder's status word
  uint32_t m_readyCount;     // samples per channel the last decode made ready
  WmaDecoderOptions m_options;  // all zero
  WmaFormat m_input;
  WmaPcmFormat m_output;
  uint8_t* m_pcm;            // PCM buffer reused by every Decode (owned)
  uint32_t m_pcmSize;
  uint32_t m_pcmCapacity;
};

// The plug-in's factory: a DaxCodecWMA as IDaxAudioCodec in *out. 23 when
// attributes ask for another interface or none, 12 without memory.
extern "C" VelmoraError DaxCreateCodecWMA(void** out, DaxClassAttributes& attributes);

#endif  // CODEC_WMA_H

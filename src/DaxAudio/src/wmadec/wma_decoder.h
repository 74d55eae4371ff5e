#ifndef WMA_DECODER_H
#define WMA_DECODER_H

// The WMA decoder instance: a plain record driven by free functions, used by
// one thread at a time and taking no lock. Every operation reports in the
// status word which operation the instance expects next (WMA_STATUS_*):
// submit a packet, decode, retrieve PCM, or reset first. Calling order:
// create, open, then loop on the status word.

#include <stdint.h>

#include "wma_bit_reader.h"
#include "wma_decoder_options.h"
#include "wma_format.h"
#include "wma_ll_state.h"
#include "wma_pcm_format.h"
#include "wma_result.h"
#include "wma_syntax_state.h"

struct WmaChannel;
struct WmaCore;
struct WmaDriverState;
struct WmaFoldDown;
struct WmaLmsFilter;
struct WmaV12Driver;

// The status word.
enum : uint32_t {
  WMA_STATUS_RESET_NEEDED = 0,  // call wma_dec_reset before anything else
  WMA_STATUS_INPUT_NEEDED = 1,  // submit a packet
  WMA_STATUS_DECODING = 2,      // call wma_dec_decode
  WMA_STATUS_PCM_READY = 3,     // call wma_dec_get_pcm
};

// "No time stamp" in the 100 ns time fields.
const int64_t WMA_TIME_NONE = static_cast<int64_t>(0x8000000000000000ull);

typedef int32_t (*WmaSubframeDriver)(WmaDecoder* decoder);
typedef int32_t (*WmaCoefficientDecoder)(WmaDecoder* decoder, WmaChannel* channels);
typedef void (*WmaSubframeHook)(WmaDecoder* decoder, void* unused);
typedef int32_t (*WmaLmsRunner)(WmaCore* core, WmaLmsFilter* filter, int32_t* samples, int32_t count);
typedef int32_t (*WmaPacketAcceptor)(WmaDecoder* decoder, const uint8_t* data, int32_t length, int32_t packetStart,
                                     int32_t endOfStream, int32_t timeValid, int64_t time);

// Fields in the order the instance keeps them. Pointers own what they point
// to unless noted; wma_dec_release frees them all.
struct WmaDecoder {
  WmaCore* core;                  // the core decoder (owned)
  WmaChannel* channels;           // one per coded channel (owned)
  int32_t** outputPointers;       // one per coded channel, set by the PCM store (owned array)
  uint32_t resync;                // 1 after reset and a sequence break; the next spill-over is skipped
  int16_t framesInPacket;         // frames that still start in the packet
  int16_t frameStartFlag;         // version 3: a frame begins in this packet
  uint32_t frameState;            // 0..9
  uint32_t driverState;           // subframe driver state (8 = subframe finished)
  uint32_t headerState;           // resumable subframe header state, 0 at each subframe
  uint32_t framePhase;            // 2 while a frame is being started, 1 after one completed
  uint32_t channelStep;           // 0 for versions 1/2, 4 for version 3
  uint32_t spillBits;             // spill-over bits still to skip
  uint32_t spillBitsTotal;        // spill-over bits as read from the header
  uint32_t llChannelState[2];     // lossless channel decoder state
  uint8_t trailerConsumed;        // the frame trailer needs no reading
  uint8_t llChannelByte;          // further lossless channel decoder values
  int16_t llChannelValue;
  int16_t channelCursor;          // position in the tile's channel list
  int16_t headerIndex;            // working index of the subframe header
  int16_t timeCount;              // queued time stamps, 0..2
  uint32_t timePending;           // a queued time stamp waits to be applied
  uint32_t timeApplied;           // a time stamp was applied
  uint32_t resyncFrames;          // frames after a resynchronisation (2)
  int64_t currentTime;            // 100 ns units, WMA_TIME_NONE = none
  int64_t nextTime;
  int64_t outputPosition;         // samples per channel since the last time stamp or reset
  int32_t** pcmPointers;          // per channel into the client's buffer during retrieval (owned array)
  WmaLmsRunner llRunner;          // lossless prediction runner
  uint32_t frameComplete;         // the driver decoded the frame's last subframe
  int16_t subframeIndex;          // subframes finished in the frame
  WmaBitReader reader;            // main packet bit reader
  uint32_t doubleRate;            // resampling kind
  uint32_t downsample;
  uint32_t ratesDiffer;
  uint32_t inTerm;                // reduced ratio internal rate : output rate
  uint32_t outTerm;
  uint32_t outputRate;
  uint32_t phase;                 // interpolation phase carried between calls
  uint32_t* lastSamples;          // per output channel (owned)
  uint32_t* scratchSamples;       // per output channel (owned)
  uint32_t layoutConverted;       // the output layout differs from the coded one
  uint32_t to16Bit;               // PCM converted to 16 bits at retrieval
  uint32_t outChannels;
  uint32_t outMask;
  uint32_t outContainerBytes;
  uint32_t clientMatrix;          // the channel matrix came from the options
  uint32_t matrixRows;
  int32_t** matrixQ23;            // channel matrix rows, Q23 (owned)
  float** matrixFloat;            // the same as float (owned)
  int32_t* mixScratch32;          // per-channel scratch, 4-byte entries (owned)
  int32_t* mixScratch32b;         // its second pointer (into the same block)
  int64_t* mixScratch64;          // per-channel scratch, 8-byte entries (owned)
  int64_t* mixScratch64b;         // its second pointer (into the same block)
  uint16_t outBits;               // output bits per sample
  float matrixGain;               // energy-preserving gain of the last mixed block
  WmaBitReader* sideReader;       // extension side reader (owned)
  uint32_t extensionSwitch;       // forces the core's first extension switch at retrieval
  uint32_t foldRequested;         // fold-down requested (option 0x0100)
  uint32_t foldActive;            // fold-down object set up
  WmaFoldDown* foldDown;          // fold-down object (owned)
  uint32_t foldParameter;         // 1000
  uint32_t transformOn;           // optional output channel transform
  int32_t* transformMatrix;       // channels x channels, Q30 (owned)
  uint32_t transformInterpolate;
  int32_t* transformPrevious;     // (owned)
  int32_t* transformWork;         // (owned)
  uint32_t drcActive;             // dynamic-range control set up
  WmaDecoderOptions options;      // copy of the client's options
  WmaSubframeDriver subframeDriver;
  WmaDriverState* driver;         // the standard subframe driver's state and bound tables (owned)
  WmaCoefficientDecoder coefficientDecoder;
  WmaSubframeHook subframeHook;
  uint32_t status;                // the status word
  uint32_t needPacket;            // a new packet header must be read
  uint32_t readyCount;            // samples per channel ready for retrieval
  uint32_t sideActive;            // entropy decoding reads from the side reader
  uint32_t streamEnded;           // corrupt data at the end: retrieval delivers silence
  WmaPacketAcceptor acceptPacket; // packet-acceptance function
  WmaV12Driver* v12;              // versions 1/2: the subframe driver's tables, states and buffers (owned)

  // States and partial values of the resumable header parsers (wma_syntax_state.h).
  WmaSyntaxState syntax;
  // States and partial values of the resumable lossless subframe parser.
  WmaLlParse llParse;
};

// A new instance, zero-filled, released once (a no-op on a zeroed record)
// and given its initial values (resync 1, needPacket 1, frameComplete 1,
// framePhase 2, resyncFrames 2); null when memory runs out.
WmaDecoder* wma_dec_create();

// Releases every buffer the instance owns and frees it; null is ignored.
void wma_dec_destroy(WmaDecoder* decoder);
// The same releases without freeing the record: its pointers are nulled, so
// it may be opened again or released twice.
void wma_dec_release(WmaDecoder* decoder);
// Releases as above and gives the record the initial values of a new
// instance (resync 1, needPacket 1, frameComplete 1, framePhase 2,
// resyncFrames 2): what create and every open start from.
void wma_dec_start_fresh(WmaDecoder* decoder);

// Reset: a null instance or one without a core returns 0 and nothing happens.
// Otherwise the reader, the core and the decoder's stream state restart and
// the status becomes 1 (the next packet is taken from its header on, without
// a continuity check); a failure of the core reset is returned.
int32_t wma_dec_reset(WmaDecoder* decoder);

// Hands one buffer to the instance (null data only with length 0, which marks
// the end of the stream). Time in 100 ns units. Status 0 while it runs, 2 on
// success. 0x80070057 for a null instance (no status written), a missing
// core or status pointer, or null data with a length.
int32_t wma_dec_submit_packet(WmaDecoder* decoder, const uint8_t* data, int32_t length, int32_t packetStart,
                              int32_t endOfStream, int32_t timeValid, int64_t time, uint32_t* status);

// Packet acceptance: queues the time stamp, loads the buffer into the main
// reader; a sequence break (6) sets the core state 6 and needPacket.
int32_t wma_dec_accept_packet(WmaDecoder* decoder, const uint8_t* data, int32_t length, int32_t packetStart,
                              int32_t endOfStream, int32_t timeValid, int64_t time);

// Decodes until a subframe's PCM is ready, the packet is exhausted or an error
// occurs. 0x80070057 (status 0) without core, count or status pointer;
// 0x8004000A with status 0 when the status is not 2.
int32_t wma_dec_decode(WmaDecoder* decoder, uint32_t* readyCount, uint32_t* status);

// Retrieves PCM. 0x80070057 without core or count pointer or for a wanted
// count without a buffer; 0x8004000A when the status is not 3; in both cases
// the status is left as it was (and written out).
int32_t wma_dec_get_pcm(WmaDecoder* decoder, uint32_t wanted, uint32_t* delivered, uint8_t* buffer,
                        uint32_t bufferSize, uint32_t* bytesWritten, uint64_t* timeStamp, uint32_t* status,
                        const WmaDecoderOptions* options);

// The decode and retrieval work behind the order checks above, reached only
// in status 2 and 3 respectively (frame layer and PCM output).
int32_t wma_dec_decode_frames(WmaDecoder* decoder, uint32_t* readyCount);
int32_t wma_dec_deliver_pcm(WmaDecoder* decoder, uint32_t wanted, uint32_t* delivered, uint8_t* buffer,
                            uint32_t bufferSize, uint32_t* bytesWritten, uint64_t* timeStamp,
                            const WmaDecoderOptions* options);

#endif  // WMA_DECODER_H

#ifndef DAX_AUDIO_CODEC_H
#define DAX_AUDIO_CODEC_H

#include "DaxClassAttributes.h"
#include "DaxUnknown.h"

/// Description of a media format handed along with decoded data. Fields are
/// 32-bit words; which of them a format uses is up to its producer.
struct VelmoraMediaType {
  uint32_t major_type;        ///< Kind of media (2: audio).
  uint32_t subtype;           ///< Coding (4131: linear PCM).
  uint32_t layout;            ///< Sample layout (2: interleaved).
  uint32_t sample_rate;       ///< Samples per second.
  uint32_t channels;          ///< Channel count.
  uint32_t channel_mask;      ///< Speaker positions.
  uint32_t bits_per_sample;   ///< Bits per sample.
  uint32_t sample_format;     ///< Sample encoding (3: signed integer).
  uint32_t block_align;       ///< Bytes per sample frame.
  uint32_t bytes_per_second;  ///< Bytes per second.
  uint32_t reserved[4];       ///< Zero.
  uint32_t width;             ///< Pixels across, for an image (DaxImage.h).
  uint32_t height;            ///< Pixels down, for an image.
};

/// Resets a media type to all zero.
inline void MediaTypeInit(VelmoraMediaType* type) {
  if (type) *type = VelmoraMediaType{};
}

/// Speaker bits a channel mask may use: the 18 positions of the WAVE
/// extensible format (front left ... top back right).
#define DAX_CHANNEL_MASK_DEFINED 0x3FFFFu

/// The channel mask of a format block as the engine uses it: a mask that
/// names only defined speaker positions is returned unchanged; one with any
/// other bit (reserved bits, "all speakers") names no layout and gives 0.
DAX_API uint32_t DaxVerifyChannelMask(uint32_t mask);

/// Format block kind of a WAVE format block.
#define DAX_FORMAT_BLOCK_WAVE 6u

/// Receiver of a codec's output, set by the engine with Initialize.
class DaxAudioCodecCallback {
 public:
  /// Receives one block of PCM (data null when bytes is 0) with its format
  /// and engine-time timestamp; a nonzero result ends the Decode call that
  /// delivered it with that result. Called on the decoding thread.
  virtual VelmoraError DeliverPCM(const void* data, uint64_t bytes, const VelmoraMediaType* type,
                                  int64_t timestamp, uint32_t timestamp_valid) = 0;

 protected:
  ~DaxAudioCodecCallback() {}
};

/// The engine's view of an audio decoder. All operations run on the
/// engine's decoding thread, one at a time.
class IDaxAudioCodec : public IDaxUnknown {
 public:
  /// Gives the codec its input format block (kind 6 = WAVE), the stream's
  /// block alignment and the output callback, then lets it open its decoder.
  virtual VelmoraError Initialize(DaxAudioCodecCallback* callback, uint32_t format_kind, const void* format,
                                  uint32_t format_length, uint32_t block_align) = 0;
  /// Hands over codec-specific configuration data; kept, not interpreted.
  virtual VelmoraError SetPrimaryConfig(const void* config, uint32_t length) = 0;
  /// Drops buffered data (seek).
  virtual VelmoraError Flush() = 0;
  /// The next buffer does not continue the previous one.
  virtual VelmoraError Discontinuity() = 0;
  /// The stream has a gap of duration (engine time).
  virtual VelmoraError Gap(int64_t duration) = 0;
  /// The next buffer follows corrupt data.
  virtual VelmoraError Corruption() = 0;
  /// Decodes length bytes and delivers PCM through the callback.
  virtual VelmoraError Decode(const void* data, uint64_t length, int64_t timestamp, uint32_t timestamp_valid) = 0;
  /// Ends decoding.
  virtual VelmoraError Stop() = 0;

  /// Identifier of this interface: "IDaxAudioCodec".
  static DAX_API const char iid[];
};

/// Base of audio codec plug-ins. Main table after DaxUnknown's: Create,
/// Initialize, SetPrimaryConfig, CreateCodec, Flush, Discontinuity, Gap,
/// Corruption, Decode, Stop; IDaxAudioCodec is a second view of the object.
/// The base stores what Initialize brings before it calls CreateCodec.
class DAX_API DaxAudioCodec : public DaxUnknown, public IDaxAudioCodec {
 public:
  /// A codec that has no format yet.
  DaxAudioCodec();

  DAX_UNKNOWN_FORWARD(DaxUnknown)

  /// Keeps nothing of the request; returns 0.
  virtual VelmoraError Create(DaxClassAttributes& attributes);
  /// Stores callback, format block (copied) and block alignment, then calls
  /// CreateCodec and returns its result: 11 for a null callback or format,
  /// 12 when the copy cannot be made.
  VelmoraError Initialize(DaxAudioCodecCallback* callback, uint32_t format_kind, const void* format,
                          uint32_t format_length, uint32_t block_align) override;
  /// Keeps a copy of the configuration: 0, 11 or 12.
  VelmoraError SetPrimaryConfig(const void* config, uint32_t length) override;
  /// Opens the decoder for the stored format; supplied by the codec.
  virtual VelmoraError CreateCodec() = 0;
  /// Gap: nothing to do for most codecs; returns 0.
  VelmoraError Gap(int64_t duration) override;
  /// Corruption: treated as a discontinuity.
  VelmoraError Corruption() override;

 protected:
  /// Frees the stored format and configuration.
  ~DaxAudioCodec() override;

  DaxAudioCodecCallback* m_callback;  ///< Output callback (borrowed from the engine).
  uint32_t m_block_align;             ///< Bytes per input packet.
  uint32_t m_format_kind;             ///< Kind of m_format (6 = WAVE).
  uint8_t* m_format;                  ///< Copy of the input format block, or null.
  uint32_t m_format_length;           ///< Length of m_format in bytes.
  uint8_t* m_config;                  ///< Copy of the primary configuration, or null.
  uint32_t m_config_length;           ///< Length of m_config in bytes.
};

#endif  // DAX_AUDIO_CODEC_H

#ifndef DAX_MEDIA_H
#define DAX_MEDIA_H

#include <string.h>

#include "DaxAudioCodec.h"

/// Copies the media type source into destination (both may be the same).
/// Plug-ins use it to hand a format on without knowing its size.
inline void MediaTypeCopy(VelmoraMediaType* destination, const VelmoraMediaType* source) {
  if (destination && source && destination != source) *destination = *source;
}

static_assert(sizeof(VelmoraMediaType) % 4 == 0, "a media type is made of 32-bit words");

/// A media object: the format of one stream as the engine passes it
/// between components. Plain data; usable without the C++ runtime.
class DaxMedia {
 public:
  DaxMedia() { MediaTypeInit(&m_type); }

  /// The format, owned by this object.
  VelmoraMediaType* GetMediaType() { return &m_type; }
  const VelmoraMediaType* GetMediaType() const { return &m_type; }
  /// Replaces the format with a copy of type.
  void SetMediaType(const VelmoraMediaType* type) { MediaTypeCopy(&m_type, type); }

  /// Words of the format; its serialised form is their count, then each
  /// word, all 32-bit little-endian (what another process's track sends).
  static constexpr uint32_t kWords = sizeof(VelmoraMediaType) / 4;
  static constexpr size_t kSerialisedSize = 4 * (1 + kWords);

  /// Writes the serialised form into out (kSerialisedSize bytes): 0; 11
  /// for a null out or a smaller size.
  VelmoraError Serialise(uint8_t* out, size_t size) const {
    if (!out || size < kSerialisedSize) return DAXERR_INVALID_ARG;
    uint32_t words[kWords];
    memcpy(words, &m_type, sizeof(words));
    PutWord(out, kWords);
    for (uint32_t i = 0; i < kWords; ++i) PutWord(out + 4 * (i + 1), words[i]);
    return DAX_OK;
  }
  /// Reads a serialised form: 0; 38 when its size or word count is not
  /// this format's (the format stays as it was); 11 for null bytes.
  VelmoraError Load(const uint8_t* in, size_t size) {
    if (!in) return DAXERR_INVALID_ARG;
    if (size != kSerialisedSize || GetWord(in) != kWords) return DAXERR_CORRUPT;
    uint32_t words[kWords];
    for (uint32_t i = 0; i < kWords; ++i) words[i] = GetWord(in + 4 * (i + 1));
    memcpy(&m_type, words, sizeof(words));
    return DAX_OK;
  }

 private:
  static void PutWord(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
  static uint32_t GetWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }

  VelmoraMediaType m_type;
};

#endif  // DAX_MEDIA_H

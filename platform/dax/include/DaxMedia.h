#ifndef DAX_MEDIA_H
#define DAX_MEDIA_H

#include "DaxAudioCodec.h"

/// Copies the media type source into destination (both may be the same).
/// Plug-ins use it to hand a format on without knowing its size.
inline void MediaTypeCopy(VelmoraMediaType* destination, const VelmoraMediaType* source) {
  if (destination && source && destination != source) *destination = *source;
}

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

 private:
  VelmoraMediaType m_type;
};

#endif  // DAX_MEDIA_H

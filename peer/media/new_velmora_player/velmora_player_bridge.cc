// The web engine's entry points into the media peer: the capability queries
// it asks before it creates a player for a media element.
#include <cstdio>
#include <string>
#include <vector>

#include "include/media/peer_media_player.h"

// The library is built with hidden visibility; the engine's entry points are
// the exceptions (exports.map lists them).
#define PEER_EXPORT __attribute__((visibility("default")))

namespace peer {
namespace media {

namespace {

// The engine has no way to see the peer's view of a source type other than
// the answer, so the request is echoed on standard error for whoever watches.
void WriteSourceTypeDiagnostic(const std::string& mime_type, const std::vector<std::string>& codecs,
                               unsigned int width, unsigned int height, unsigned int frame_rate,
                               unsigned int bit_rate, unsigned int channels,
                               const std::string& eotf) {
  std::string text = mime_type;
  if (!codecs.empty()) {
    text += "; codecs=\"";
    for (const std::string& codec : codecs) text += codec;
    text += '"';
  }
  const struct {
    const char* name;
    unsigned int value;
  } numbers[] = {{"width", width},
                 {"height", height},
                 {"framerate", frame_rate},
                 {"bitrate", bit_rate},
                 {"channels", channels}};
  for (const auto& number : numbers) {
    if (number.value == 0) continue;
    text += "; ";
    text += number.name;
    text += '=';
    text += std::to_string(number.value);
  }
  if (!eotf.empty()) text += "; eotf=" + eotf;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

PEER_EXPORT bool MediaIsSupportedMediaSourceTypePeer(const std::string& mime_type,
                                         const std::vector<std::string>& codecs,
                                         unsigned int width, unsigned int height,
                                         unsigned int frame_rate, unsigned int bit_rate,
                                         unsigned int channels, const std::string& eotf,
                                         ParserType* parser_type, bool* is_audio,
                                         bool* is_video) {
  WriteSourceTypeDiagnostic(mime_type, codecs, width, height, frame_rate, bit_rate, channels, eotf);
  if (width > 4096 || height > 2160 || frame_rate > 60 || channels > 10 ||
      bit_rate > 1999999999u) {
    return false;
  }
  const bool webm = mime_type == "audio/webm" || mime_type == "video/webm";
  const bool mp4 = mime_type == "audio/mp4" || mime_type == "video/mp4";
  if (is_audio != nullptr) *is_audio = mime_type == "audio/webm" || mime_type == "audio/mp4";
  if (is_video != nullptr) *is_video = mime_type == "video/webm" || mime_type == "video/mp4";
  if (parser_type != nullptr) *parser_type = webm ? kParserWebM : mp4 ? kParserMp4 : kParserDefault;
  return true;
}

PEER_EXPORT bool MediaIsSupportedMediaMimeTypePeer(const std::string& /*mime_type*/) { return true; }

PEER_EXPORT bool MediaIsSupportedMediaFormatPeer(const std::string& mime_type,
                                     const std::vector<std::string>& codecs) {
  for (const std::string& codec : codecs) {
    if (codec == "ac-3" || codec == "ec-3") return false;
  }
  static const char* const kPlayable[] = {
      "audio/aac",   "audio/mpeg", "audio/pcm",      "audio/vorbis", "audio/opus",
      "audio/x-wav", "audio/mp4",  "audio/webm",     "audio/wave",   "audio/wav",
      "audio/x-pn-wav", "audio/ogg", "application/ogg"};
  for (const char* playable : kPlayable) {
    if (mime_type == playable) return true;
  }
  return false;
}

PEER_EXPORT bool MediaIsSupportedEncryptedMediaFormatPeer(const std::string& /*mime_type*/,
                                              const std::vector<std::string>& /*codecs*/) {
  return false;
}

}  // namespace media
}  // namespace peer

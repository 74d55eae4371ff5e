// The test media that make_media.sh made at build time, and what ffprobe
// says of it.
#pragma once

#include <string>

namespace sdk_test {

struct MediaFiles {
  std::string folder;
  std::string mp4;   // 2.5 s H.264 320x240 + AAC, +faststart, title and artist tags
  std::string webm;  // 2.5 s VP8 + Vorbis
  std::string mp3;   // 2.5 s MP3
  std::string wav;   // 2.5 s 16-bit PCM
};

const MediaFiles& Media();

// Output of a shell command.
std::string CommandOutput(const std::string& command);

// ffprobe's format duration in milliseconds (truncated), and whether it sees
// a video stream.
long long ProbeDurationMs(const std::string& path);
bool ProbeHasVideo(const std::string& path);

}  // namespace sdk_test

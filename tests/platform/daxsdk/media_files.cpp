/*
 * Builds the paths of the test media once and questions files through ffprobe in a shell. Both
 * probes parse the text that `CommandOutput` returns.
 */
#include "media_files.h"

#include <cstdio>
#include <cstdlib>

namespace sdk_test {

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed start looks the same as a command that printed nothing, and the exit status is
  // dropped.
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

const MediaFiles& Media() {
  static const MediaFiles files = [] {
    MediaFiles made;
    made.folder = SDK_TEST_MEDIA_DIR;
    made.mp4 = made.folder + "/clip.mp4";
    made.webm = made.folder + "/clip.webm";
    made.mp3 = made.folder + "/tone.mp3";
    made.wav = made.folder + "/tone.wav";
    return made;
  }();
  return files;
}

long long ProbeDurationMs(const std::string& path) {
  const std::string out = CommandOutput(
      "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + path + "'");
  // "2.500000" becomes 2500; empty or non-numeric output becomes 0.
  return static_cast<long long>(std::atof(out.c_str()) * 1000.0);
}

bool ProbeHasVideo(const std::string& path) {
  const std::string out = CommandOutput(
      "ffprobe -v error -select_streams v -show_entries stream=codec_type -of csv=p=0 '" + path +
      "'");
  // With video streams alone selected, a purely audio file prints nothing and gives false.
  return out.find("video") != std::string::npos;
}

}  // namespace sdk_test

// Reads audio-channel streams with the transport library's channel, for a
// comparison with the fake Apple device's writer and reader of the same
// records. Each line of standard input is one of
//   stream <hex>                       bytes the device side sends ("-": none)
//   request <rate> <channels> <bits>   the parameters the head unit asks for
// and is answered with one line: for a stream, what the channel hands out
// until it ends ("S<hex>" for the sample bytes between two events, "P<six
// values>" for new parameters, "D" for a discontinuity, "E<result>" for the
// end); for a request, the bytes the channel writes, in hex.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DaxMedia.h"
#include "DaxTransport.h"
#include "socket_pair_port.h"

namespace {

std::string AudioProbeHex(const uint8_t* data, size_t size) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", data[i]);
    text += digits;
  }
  return text;
}

std::vector<uint8_t> AudioProbeBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  if (hex == "-") return bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

/// A socket pair with room for a whole stream; false when none was made.
bool AudioProbePair(int pair[2], size_t room) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
  int size = static_cast<int>(room + 4096);
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return true;
}

std::string ReadStream(const std::vector<uint8_t>& stream) {
  int pair[2];
  if (!AudioProbePair(pair, stream.size())) return "no socket pair";
  size_t written = 0;
  while (written < stream.size()) {
    ssize_t n = write(pair[1], stream.data() + written, stream.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(pair[1]);
  SocketPairPort port(pair[0]);
  DaxTransportAudio audio;
  if (audio.Create(&port) != DAX_OK) return "create failed";
  std::string transcript;
  std::vector<uint8_t> samples;
  auto flush = [&] {
    if (samples.empty()) return;
    transcript += " S" + AudioProbeHex(samples.data(), samples.size());
    samples.clear();
  };
  uint8_t buffer[61];
  for (;;) {
    size_t got = 0;
    VelmoraError err = audio.Recv(buffer, sizeof buffer, &got);
    if (err == DAX_OK) {
      samples.insert(samples.end(), buffer, buffer + got);
      continue;
    }
    flush();
    if (err == DAXERR_DISCONTINUITY) {
      transcript += " D";
    } else if (err == DAXERR_AUDIO_PARAMS_CHANGED) {
      ctli_audio_params p;
      if (audio.GetAudioParams(&p) != DAX_OK) return "no parameters after 122";
      char text[96];
      std::snprintf(text, sizeof text, " P%u,%u,%u,%u,%u,%u", p.container, p.codec, p.sample_layout, p.sample_rate,
                    p.channels, p.bits_per_sample);
      transcript += text;
    } else {
      transcript += " E" + std::to_string(static_cast<int>(err));
      break;
    }
  }
  return transcript.substr(1);
}

std::string WriteRequest(uint32_t rate, uint32_t channels, uint32_t bits) {
  int pair[2];
  if (!AudioProbePair(pair, 64)) return "no socket pair";
  SocketPairPort port(pair[0]);
  DaxTransportAudio audio;
  if (audio.Create(&port) != DAX_OK) return "create failed";
  DaxMedia media;
  media.GetMediaType()->sample_rate = rate;
  media.GetMediaType()->channels = channels;
  media.GetMediaType()->bits_per_sample = bits;
  VelmoraError err = audio.SetAudioParams(&media);
  audio.Delete();  // closes the channel's end: the read below ends
  std::vector<uint8_t> sent;
  uint8_t buffer[64];
  ssize_t n;
  while ((n = read(pair[1], buffer, sizeof buffer)) > 0) sent.insert(sent.end(), buffer, buffer + n);
  close(pair[1]);
  if (err != DAX_OK) return "E" + std::to_string(static_cast<int>(err));
  return AudioProbeHex(sent.data(), sent.size());
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "stream") {
      std::string hex;
      words >> hex;
      std::cout << ReadStream(AudioProbeBytes(hex)) << '\n';
    } else if (verb == "request") {
      uint32_t rate = 0, channels = 0, bits = 0;
      words >> rate >> channels >> bits;
      std::cout << WriteRequest(rate, channels, bits) << '\n';
    } else {
      std::cout << "unknown verb\n";
    }
  }
  return 0;
}

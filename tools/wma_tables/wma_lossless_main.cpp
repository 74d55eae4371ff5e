// wma_lossless: writes a WMA Lossless stream of our own from generated PCM,
// and the PCM it codes, so that any decoder's output can be compared with
// cmp.
//
//   wma_lossless --signal NAME [options] -o FILE.wav [--pcm FILE.raw]
//
// The PCM file holds the interleaved samples little-endian in 2 bytes (16
// bits) or 3 bytes (24 bits): what ffmpeg -f s16le / -f s24le writes.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wma_ll_writer.h"
#include "wma_tables_synth.h"

namespace {

// Returns the exit status it is given, so main can write `return Usage()`. The defaults serve bad
// arguments (stderr, 2); --help passes stdout and 0.
int Usage(FILE* out = stderr, int status = 2) {
  std::fprintf(out,
               "usage: wma_lossless --signal sine|noise|pink|silence|square|chirp|clicks [--seed N]\n"
               "                    [--channels 1..6] [--bits 16|24] [--rate HZ] [--seconds S]\n"
               "                    [--raw] [--mid-side] [--orders N[,N...]] [--shifts N[,N...]]\n"
               "                    [--mean-shift 0..7] [--seekable-every K] [--block-align BYTES]\n"
               "                    -o FILE.wav [--pcm FILE.raw]\n");
  return status;
}

// Base 0 lets strtoull take decimal, 0x hex and leading-zero octal, so "010" is 8. The bounds are
// inclusive, and *out is left alone on failure.
bool ParseNumber(const char* text, unsigned long long low, unsigned long long high, unsigned long long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  // strtoull itself accepts a minus sign and wraps the value to a huge unsigned one, hence the
  // test of the first character. The end checks refuse empty text and trailing characters such as
  // "16x".
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < low || v > high) return false;
  *out = v;
  return true;
}

// Success means at least one entry, which main relies on when it calls shifts.back(). The bound of
// 256 is only a coarse one: wma_ll_writer::Write checks orders and shifts against their own
// limits.
bool ParseList(const char* text, std::vector<uint32_t>* out) {
  out->clear();
  std::string s = text;
  size_t at = 0;
  // With <=, a trailing comma still gives one more, empty item, which ParseNumber refuses: "16,"
  // fails instead of reading as {16}.
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    unsigned long long v = 0;
    if (!ParseNumber(item.c_str(), 0, 256, &v)) return false;
    out->push_back(static_cast<uint32_t>(v));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out->empty();
}

bool WriteBytes(const char* path, const void* data, size_t size) {
  FILE* out = std::fopen(path, "wb");
  if (!out) {
    std::perror(path);
    return false;
  }
  bool ok = std::fwrite(data, 1, size, out) == size;
  // fclose comes first in the && so that the file is closed even after a short write. Its result
  // counts because buffered bytes may reach the disk only here.
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

// Interleaved samples of the named signal at full scale of the depth.
bool Generate(const std::string& name, uint64_t seed, uint32_t channels, uint32_t bits, uint32_t rate,
              double seconds, std::vector<int32_t>* pcm) {
  const size_t n = static_cast<size_t>(seconds * rate);
  const double top = static_cast<double>((1 << (bits - 1)) - 1);
  // The range is asymmetric: at 16 bits hi is 32767 and lo is -32768.
  const int32_t hi = (1 << (bits - 1)) - 1, lo = -hi - 1;
  wma_tables_synth::Random random(seed);
  pcm->assign(n * channels, 0);
  // Three filter states per channel, kept from one sample to the next.
  std::vector<double> pink(channels * 3, 0.0);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    for (uint32_t c = 0; c < channels; ++c) {
      double v = 0;
      if (name == "sine") {
        // Each channel has its own pitch: 440 Hz, 880 Hz, 1320 Hz and so on.
        v = 0.7 * std::sin(2 * M_PI * (440.0 * (c + 1)) * t);
      } else if (name == "noise") {
        v = (static_cast<double>(random.Between(0, 2000000)) / 1000000.0 - 1.0) * 0.9;
      } else if (name == "pink") {
        // Three one-pole stages of white noise: a falling spectrum.
        double white = static_cast<double>(random.Between(0, 2000000)) / 1000000.0 - 1.0;
        double* p = &pink[c * 3];
        p[0] = 0.99765 * p[0] + white * 0.0990460;
        p[1] = 0.96300 * p[1] + white * 0.2965164;
        p[2] = 0.57000 * p[2] + white * 1.0526913;
        v = 0.25 * (p[0] + p[1] + p[2] + white * 0.1848);
      } else if (name == "silence") {
        v = 0;
      } else if (name == "square") {
        v = std::fmod(t * 200.0 * (c + 1), 1.0) < 0.5 ? 2.0 : -2.0;  // clamped to full scale
      } else if (name == "chirp") {
        // The phase is the integral of a frequency rising linearly from 20 Hz at the start to half
        // the sample rate at the end, the same in all channels.
        v = 0.8 * std::sin(2 * M_PI * (20.0 * t + 0.5 * (rate / 2.0 - 20.0) / seconds * t * t));
      } else if (name == "clicks") {
        // Ten times a second each channel gets one positive and then one negative full-scale
        // sample, 7 frames later per channel. At 44100 Hz the period is 4410 frames, and channel 1
        // clicks at frames 7 and 8 of it.
        v = (i % (rate / 10) == c * 7) ? 2.0 : (i % (rate / 10) == c * 7 + 1 ? -2.0 : 0.0);
      } else {
        return false;
      }
      // Rounds to nearest, then clamps while still a double, so the cast cannot overflow. At 16
      // bits 2.0 scales to 65534 and becomes 32767; -2.0 becomes -32768.
      double scaled = std::floor(v * top + 0.5);
      int32_t s = scaled > hi ? hi : scaled < lo ? lo : static_cast<int32_t>(scaled);
      (*pcm)[i * channels + c] = s;
    }
  }
  return true;
}

}  // namespace

// Exits with 2 for bad arguments and 1 when coding or writing a file fails.
int main(int argc, char** argv) {
  // Speaker masks indexed by channel count; each has as many bits set as there are channels, and
  // entry 0 is not reachable.
  static const uint32_t kMasks[7] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F};
  wma_ll_writer::Spec spec;
  std::string signal;
  uint64_t seed = 1;
  double seconds = 2;
  const char* output = nullptr;
  const char* pcmPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    unsigned long long v = 0;
    if (a == "--help") return Usage(stdout, 0);
    if (a == "--raw") {
      spec.raw = true;
      continue;
    }
    if (a == "--mid-side") {
      spec.midSide = true;
      continue;
    }
    // Options without a value must be handled above, since from here on the next argument is
    // consumed as the value.
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (a == "-o") {
      output = value;
    } else if (a == "--pcm") {
      pcmPath = value;
    } else if (a == "--signal") {
      signal = value;
    } else if (a == "--orders") {
      if (!ParseList(value, &spec.orders)) return Usage();
    } else if (a == "--shifts") {
      if (!ParseList(value, &spec.shifts)) return Usage();
    } else if (a == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(value, &end);
      // Written as a negated range so that "nan", which strtod accepts, is refused too.
      if (end == value || *end != '\0' || !(seconds > 0 && seconds <= 600)) return Usage();
    } else if (!ParseNumber(value, 0, ~0ull, &v)) {
      std::fprintf(stderr, "wma_lossless: %s \"%s\" is not a number\n", a.c_str(), value);
      return 2;
    } else if (a == "--seed") {
      seed = v;
    } else if (a == "--channels" && v >= 1 && v <= 6) {
      spec.channels = static_cast<uint16_t>(v);
      spec.channelMask = kMasks[v];
    } else if (a == "--bits" && (v == 16 || v == 24)) {
      spec.bitsPerSample = static_cast<uint16_t>(v);
    } else if (a == "--rate" && v >= 8000 && v <= 192000) {
      spec.sampleRate = static_cast<uint32_t>(v);
    } else if (a == "--mean-shift" && v <= 7) {
      spec.meanShift = static_cast<uint32_t>(v);
    } else if (a == "--seekable-every" && v >= 1 && v <= 1000) {
      spec.seekableEvery = static_cast<uint32_t>(v);
    } else if (a == "--block-align" && v >= 256 && v <= 65535) {
      spec.blockAlign = static_cast<uint16_t>(v);
    } else {
      std::fprintf(stderr, "wma_lossless: %s %llu is out of range\n", a.c_str(), v);
      return 2;
    }
  }
  if (!output || signal.empty()) return Usage();
  // Write needs one shift per filter. On a mismatch the last shift is used for all: --orders
  // 16,32,16 with the default shifts gives {10, 10, 10}. Doing this after the loop makes the order
  // of the options irrelevant.
  if (spec.shifts.size() != spec.orders.size()) spec.shifts.assign(spec.orders.size(), spec.shifts.back());
  std::vector<int32_t> pcm;
  if (!Generate(signal, seed, spec.channels, spec.bitsPerSample, spec.sampleRate, seconds, &pcm)) {
    std::fprintf(stderr, "wma_lossless: no signal \"%s\"\n", signal.c_str());
    return 2;
  }
  wma_ll_writer::Written written;
  std::string error;
  if (!wma_ll_writer::Write(spec, pcm, &written, &error)) {
    std::fprintf(stderr, "wma_lossless: %s\n", error.c_str());
    return 1;
  }
  if (!WriteBytes(output, written.wav.data(), written.wav.size())) return 1;
  // Holds the generated samples only, without the silence that Write pads the last frame with.
  if (pcmPath) {
    const uint32_t bytes = spec.bitsPerSample / 8u;
    std::vector<uint8_t> raw;
    raw.reserve(pcm.size() * bytes);
    // Low byte first; the unsigned cast keeps the two's complement bits, so -2 at 16 bits is
    // written as FE FF.
    for (int32_t s : pcm)
      for (uint32_t k = 0; k < bytes; ++k) raw.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * k)));
    if (!WriteBytes(pcmPath, raw.data(), raw.size())) return 1;
  }
  std::printf("%u frames of %u samples in %u packets of %u bytes\n", written.frames, written.frameSize,
              written.packetCount, spec.blockAlign);
  return 0;
}

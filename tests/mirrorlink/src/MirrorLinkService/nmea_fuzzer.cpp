// Fuzz target of the NMEA builders: the input is read as the time and a
// GNSS sample (doubles taken bit for bit, so NaN, infinities and 1e300
// come up), both through the sample path and through each builder alone.
// Every sentence must stay inside its 100-byte buffer and end in its own
// checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zunder/qd_log.h>

#include "MLSomeIPServiceCallback.h"
#include "MLTimeServiceSubscribe.h"
#include "fuzz/fuzz_target.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  template <typename T>
  T Take() {
    T value{};
    const size_t n = size - at < sizeof value ? size - at : sizeof value;
    memcpy(&value, data + at, n);
    at += n;
    return value;
  }
};

void CheckSentence(const std::string& sentence) {
  if (sentence.empty()) return;
  if (sentence.size() >= MLSomeIPServiceCallback::kSentenceBuffer) abort();
  const size_t star = sentence.rfind('*');
  if (star == std::string::npos ||
      MLSomeIPServiceCallback::calcChecksum(sentence.substr(0, star).c_str()) != sentence.substr(star))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MLTimeServiceSubscribe* clock = new MLTimeServiceSubscribe();
  static MLSomeIPServiceCallback* cb = [] {
    qd_log_set_threshold(1000);
    return new MLSomeIPServiceCallback(clock);
  }();
  Input in{data, size};
  const uint8_t flags = in.Take<uint8_t>();
  const uint64_t seconds = in.Take<uint64_t>();
  _stDRData sample{};
  sample.latitude = in.Take<double>();
  sample.longitude = in.Take<double>();
  sample.altitudeMeanSeaLevel = in.Take<float>();
  sample.speed3D = in.Take<float>();
  sample.headingYawAngle = in.Take<float>();
  const double altitude = in.Take<double>();
  const double speed = in.Take<double>();
  const double course = in.Take<double>();

  // The whole road: a time as the time service gives it, then a sample.
  const std::string date = std::to_string(1970 + seconds % 200) + "-" + std::to_string(1 + (seconds >> 8) % 12) +
                           "-" + std::to_string(1 + (seconds >> 12) % 28);
  clock->makeDateTime(date, (flags & 2) ? "" : "12:35:19.00+00:00");
  if (flags & 1)
    cb->callbackGnssDR(sample);
  else
    cb->callbackGnss(sample);
  long long timestamp;
  std::string gga, rmc;
  if (cb->getNMEASentence(timestamp, gga, rmc)) {
    CheckSentence(gga);
    CheckSentence(rmc);
  }
  MlLocationCoordinates location;
  cb->getLocationData(timestamp, location);

  // Each builder alone, with a time far in the future or none.
  cb->convertUTC(seconds);
  cb->makeLocStr(sample.latitude, sample.longitude);
  cb->buildGPGGA(flags & 4, altitude, flags & 8);
  cb->buildGPRMC(flags & 4, speed, course, flags & 8);
  CheckSentence(cb->ggaSentence());
  CheckSentence(cb->rmcSentence());
  if (flags & 16) cb->clearData();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x7f\x80\xff\xf0\x7e\x40\x3f\xc0", 10);
  corpus.rounds = 20000;
  return corpus;
}

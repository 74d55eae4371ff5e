/*
 * Keeps the latest GNSS and the latest dead-reckoning position and hands out the newer one, either
 * as a GGA and RMC sentence pair or as plain coordinates. The position callbacks fill the two
 * slots; a request reads the clock, takes the lock, converts the time, picks a slot and builds its
 * result in members before copying it out. One mutex guards the slots and those working strings,
 * so the helpers that touch them rely on their caller holding it.
 */
#include "MLSomeIPServiceCallback.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "MLLog.h"
#include "MLTimeServiceSubscribe.h"

namespace {

// Minutes are counted in millionths to match the six printed decimals, which makes one degree
// 60,000,000 units.
constexpr long long kNmeaMicroMinutesPerMinute = 1000000;
constexpr long long kNmeaMicroMinutesPerDegree = 60 * kNmeaMicroMinutesPerMinute;

// A coordinate's whole degrees and its minutes in millionths, rounded to
// the six decimals the sentence prints before anything is written: minutes
// that round to 60 carry into the degrees, so 47.9999999999 is 4800.000000
// and never 4760.000000 (which a reader takes for 47 degrees 60 minutes,
// or for 476 degrees).
struct NmeaAngleParts {
  unsigned degrees;
  long long microMinutes;
};

// Expects a finite value that is not negative, as the cast to unsigned requires. 48.5125 gives 48
// degrees and 0.5125 * 60 = 30.75 minutes, stored as 30750000.
NmeaAngleParts nmeaAngleParts(double absoluteDegrees) {
  NmeaAngleParts parts{static_cast<unsigned>(absoluteDegrees), 0};
  parts.microMinutes = std::llround((absoluteDegrees - parts.degrees) * 60.0 * kNmeaMicroMinutesPerMinute);
  if (parts.microMinutes >= kNmeaMicroMinutesPerDegree) {
    ++parts.degrees;
    parts.microMinutes -= kNmeaMicroMinutesPerDegree;
  }
  return parts;
}

// The course over ground as the sentence prints it (four decimals) within
// [0, 360): a heading of -45 is 315, one that rounds to a full turn is 0.
double nmeaCourse(double course) {
  // fmod keeps the sign of its first argument, so -45 stays -45 and needs the turn added, while
  // 725 becomes 5.
  double turn = std::fmod(course, 360.0);
  if (turn < 0) turn += 360.0;
  // Rounding comes before the full-turn test: 359.99996 is below 360 but would print as 360.0000.
  const double printed = std::round(turn * 1e4) / 1e4;
  // A full turn, and -0 (which would print as "-0.0000"), are 0.
  return (printed >= 360.0 || printed == 0.0) ? 0.0 : printed;
}

}  // namespace

MLSomeIPServiceCallback* MLSomeIPServiceCallback::m_pInstance = nullptr;

MLSomeIPServiceCallback* MLSomeIPServiceCallback::getInstance() {
  if (m_pInstance == nullptr) {
    ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceCB] %s - new CSomeIPSensors\n", __func__);
    m_pInstance = new MLSomeIPServiceCallback();
  }
  return m_pInstance;
}

// With a null timeSource, timeStamp() falls back to the shared time subscriber.
MLSomeIPServiceCallback::MLSomeIPServiceCallback(MLTimeServiceSubscribe* timeSource) : mTimeSource(timeSource) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceCB] %s\n", __func__);
  clearData();
}

// Overwrites one slot and stamps it with the next receive number, which is how chosenSample()
// tells the newer slot. The lock ends before the log line, which reads only the caller's position.
void MLSomeIPServiceCallback::store(stMLGNSSData& into, bool deadReckoning, const _stDRData& position,
                                    const char* operation) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    into.isValid = true;
    into.isReceived = true;
    into.isDeadReckoning = deadReckoning;
    into.latitude = position.latitude;
    into.longitude = position.longitude;
    into.altitude = position.altitudeMeanSeaLevel;
    into.heading = position.headingYawAngle;
    into.accuracy = position.accuracyHorizontal;
    into.altitudeAccuracy = position.accuracyVertical;
    // RMC carries speed in knots, so the conversion from metres per second is done once here; 10
    // m/s is about 19.44 knots.
    into.speed = position.speed3D * kKnotsPerMetrePerSecond;
    (deadReckoning ? deadReckoningOrder : gnssOrder) = ++receiveCount;
  }
  ML_LOG(ML_LOG_SAMPLE,
         "[ML#][SomeIPServiceCB] %s latitude:%.6f longitude:%.6f altitudeMeanSeaLevel:%.1f "
         "headingYawAngle:%.4f speed3D:%.4f\n",
         operation, position.latitude, position.longitude, static_cast<double>(position.altitudeMeanSeaLevel),
         static_cast<double>(position.headingYawAngle), static_cast<double>(position.speed3D));
}

bool MLSomeIPServiceCallback::callbackGnss(const _stDRData& position) {
  store(gnss, false, position, __func__);
  return true;
}

bool MLSomeIPServiceCallback::callbackGnssDR(const _stDRData& position) {
  store(deadReckoning, true, position, __func__);
  return true;
}

// Returns the slot with the higher receive number, or null when neither has been filled. With GNSS
// stored as 7 and dead reckoning as 8, dead reckoning wins; if GNSS then arrives as 9, it wins
// again. The pointer leads into the guarded members, so it must be used under the same lock.
const stMLGNSSData* MLSomeIPServiceCallback::chosenSample() const {
  const stMLGNSSData* chosen = nullptr;
  uint64_t order = 0;
  if (gnss.isReceived) {
    chosen = &gnss;
    order = gnssOrder;
  }
  if (deadReckoning.isReceived && deadReckoningOrder > order) chosen = &deadReckoning;
  return chosen;
}

long long MLSomeIPServiceCallback::timeStamp() const {
  return (mTimeSource != nullptr ? mTimeSource : MLTimeServiceSubscribe::getInstance())->getTimeStamp();
}

// Converts the time as well as choosing the sample, so on success the time and date strings are
// ready for the sentence builders. Zero or negative seconds end as t == 0 and give null, as does a
// failed conversion.
const stMLGNSSData* MLSomeIPServiceCallback::requestedSample(long long seconds, long long& t) {
  t = convertUTC(seconds < 0 ? 0 : static_cast<unsigned long long>(seconds));
  if (t == 0) return nullptr;
  const stMLGNSSData* sample = chosenSample();
  return (sample != nullptr && sample->isValid) ? sample : nullptr;
}

// The output arguments are written only on success; on false the caller's values stay as they
// were.
bool MLSomeIPServiceCallback::getNMEASentence(long long& timestampOut, std::string& ggaOut, std::string& rmcOut) {
  ML_LOG(ML_LOG_SAMPLE, "[ML#][SomeIPServiceCB] %s\n", __func__);
  // Read before the lock is taken, so the mutex is not held during the call into the time source.
  const long long seconds = timeStamp();
  std::lock_guard<std::mutex> lock(m_mutex);
  long long t = 0;
  const stMLGNSSData* sample = requestedSample(seconds, t);
  if (sample == nullptr) return false;
  // The order matters: both builders paste in locStr, which makeLocStr() has to fill first.
  if (!makeLocStr(sample->latitude, sample->longitude) ||
      !buildGPGGA(true, sample->altitude, sample->isDeadReckoning) ||
      !buildGPRMC(true, sample->speed, sample->heading, sample->isDeadReckoning)) {
    ML_LOG(ML_LOG_DETAIL,
           "[ML#][SomeIPServiceCB] %s - sample cannot be written as NMEA (latitude %g, longitude %g, altitude %g, "
           "speed %g, heading %g)\n",
           __func__, sample->latitude, sample->longitude, sample->altitude, sample->speed, sample->heading);
    // GGA may already be built when RMC fails, so both are cleared rather than leaving half a
    // pair.
    gga.clear();
    rmc.clear();
    return false;
  }
  timestamp = t;
  timestampOut = t;
  ggaOut = gga;
  rmcOut = rmc;
  return true;
}

// Needs a usable time and a received sample just as the sentences do, but passes the numbers on
// without the NMEA range checks or rounding.
bool MLSomeIPServiceCallback::getLocationData(long long& timestampOut, MlLocationCoordinates& coordinates) {
  ML_LOG(ML_LOG_SAMPLE, "[ML#][SomeIPServiceCB] %s\n", __func__);
  const long long seconds = timeStamp();
  std::lock_guard<std::mutex> lock(m_mutex);
  long long t = 0;
  const stMLGNSSData* sample = requestedSample(seconds, t);
  if (sample == nullptr) return false;
  buildLocationData(*sample);
  timestamp = t;
  timestampOut = t;
  coordinates = location;
  return true;
}

void MLSomeIPServiceCallback::clearData() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][SomeIPServiceCB] %s\n", __func__);
  std::lock_guard<std::mutex> lock(m_mutex);
  locStr.clear();
  date.clear();
  time.clear();
  dateLength = 0;
  timeLength = 0;
  timestamp = 0;
  location = MlLocationCoordinates{};
  gga.clear();
  rmc.clear();
  gnss = stMLGNSSData{};
  deadReckoning = stMLGNSSData{};
  // The order numbers return to zero together with the slots, while receiveCount runs on.
  gnssOrder = 0;
  deadReckoningOrder = 0;
}

bool MLSomeIPServiceCallback::makeLocStr(double latitude, double longitude) {
  locStr.clear();
  // Degrees go through an unsigned conversion: anything outside the globe
  // (or not a number) would make that conversion undefined.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90.0 ||
      std::fabs(longitude) > 180.0)
    return false;
  // The sign moves into the hemisphere letter, so only magnitudes are split. Latitude 48.5125 and
  // longitude -9.25 become "4830.750000,N,00915.000000,W", with degrees padded to two and three
  // digits.
  const NmeaAngleParts lat = nmeaAngleParts(std::fabs(latitude));
  const NmeaAngleParts lon = nmeaAngleParts(std::fabs(longitude));
  const char latHemisphere = latitude < 0 ? 'S' : 'N';
  const char lonHemisphere = longitude < 0 ? 'W' : 'E';
  char buffer[kSentenceBuffer] = {};
  snprintf(buffer, sizeof buffer, "%02u%02lld.%06lld,%c,%03u%02lld.%06lld,%c", lat.degrees,
           lat.microMinutes / kNmeaMicroMinutesPerMinute, lat.microMinutes % kNmeaMicroMinutesPerMinute,
           latHemisphere, lon.degrees, lon.microMinutes / kNmeaMicroMinutesPerMinute,
           lon.microMinutes % kNmeaMicroMinutesPerMinute, lonHemisphere);
  locStr = buffer;
  return true;
}

// used is snprintf's result, the length the full text would have had. A negative value means an
// error and a large one a truncated sentence, so both are refused instead of being given a
// checksum.
bool MLSomeIPServiceCallback::appendChecksum(char* buffer, int used) {
  // The checksum needs three more bytes and the terminator.
  if (used < 0 || static_cast<size_t>(used) + 4 > kSentenceBuffer) return false;
  const std::string checksum = calcChecksum(buffer);
  memcpy(buffer + used, checksum.c_str(), checksum.size() + 1);
  return true;
}

bool MLSomeIPServiceCallback::buildGPGGA(bool valid, double altitude, bool deadReckoningSample) {
  gga.clear();
  if (!std::isfinite(altitude)) return false;
  // GGA fix quality: 6 marks an estimated (dead-reckoning) position, 1 a GPS fix and 0 no valid
  // fix.
  const int quality = valid ? (deadReckoningSample ? 6 : 1) : 0;
  char buffer[kSentenceBuffer] = {};
  // Satellite count, dilution and geoid separation are left as empty fields, which keeps the later
  // fields in their places.
  const int used = snprintf(buffer, sizeof buffer, "$GPGGA,%.*s,%s,%d,,,%.1f,M,,M,,", static_cast<int>(timeLength),
                            time.c_str(), locStr.c_str(), quality, altitude);
  if (!appendChecksum(buffer, used)) return false;
  gga = buffer;
  return true;
}

bool MLSomeIPServiceCallback::buildGPRMC(bool valid, double speed, double course, bool /*deadReckoning*/) {
  rmc.clear();
  if (!std::isfinite(speed) || !std::isfinite(course)) return false;
  char buffer[kSentenceBuffer] = {};
  // Status A marks valid data and V a warning. Time comes before the position and date after the
  // course, both as left by convertUTC().
  const int used = snprintf(buffer, sizeof buffer, "$GPRMC,%s,%c,%s,%.4f,%.4f,%.*s,,,", time.c_str(),
                            valid ? 'A' : 'V', locStr.c_str(), speed, nmeaCourse(course), static_cast<int>(dateLength),
                            date.c_str());
  if (!appendChecksum(buffer, used)) return false;
  rmc = buffer;
  return true;
}

// Fills the time and date strings and returns the same instant in seconds, or 0 on failure with
// both strings empty. For 90061 they are "010101.00" and "020170", and 90061 is returned.
long long MLSomeIPServiceCallback::convertUTC(unsigned long long seconds) {
  time.clear();
  date.clear();
  timeLength = 0;
  dateLength = 0;
  const time_t stamp = static_cast<time_t>(seconds);
  struct tm utc {};
  // Casting back catches a value that time_t cannot hold; gmtime_r fails when the year does not
  // fit.
  if (static_cast<unsigned long long>(stamp) != seconds || gmtime_r(&stamp, &utc) == nullptr) {
    ML_LOG(ML_LOG_ERROR, "[ML#][SomeIPServiceCB] %s timeStamp converting Error - UtcTimestampMs: %llu\n", __func__,
           seconds);
    return 0;
  }
  char buffer[32] = {};
  snprintf(buffer, sizeof buffer, "%02d%02d%02d.%02d", utc.tm_hour, utc.tm_min, utc.tm_sec, 0);
  time = buffer;
  timeLength = static_cast<uint8_t>(time.size());
  // tm_mon counts from 0, and tm_year from 1900, so 2024 is stored as 124 and prints as 24.
  snprintf(buffer, sizeof buffer, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
  date = buffer;
  dateLength = static_cast<uint8_t>(date.size());
  // The stamp is UTC seconds: convert back as UTC, never through the local
  // zone, or every sentence is off by the zone's offset.
  return static_cast<long long>(timegm(&utc));
}

// XORs the characters after the leading '$', which NMEA leaves out of the sum. "$AB" gives 0x41 ^
// 0x42 = 0x03, returned as "*03"; the four-byte buffer holds exactly that and the terminator.
std::string MLSomeIPServiceCallback::calcChecksum(const char* text) {
  unsigned char sum = 0;
  const char* p = text;
  if (*p == '$') ++p;
  for (; *p != '\0'; ++p) sum ^= static_cast<unsigned char>(*p);
  char buffer[4];
  snprintf(buffer, sizeof buffer, "*%02X", sum);
  return buffer;
}

void MLSomeIPServiceCallback::buildLocationData(const stMLGNSSData& sample) {
  location.latitude = sample.latitude;
  location.longitude = sample.longitude;
  location.altitude = sample.altitude;
  location.accuracy = sample.accuracy;
  location.altitudeAccuracy = sample.altitudeAccuracy;
  location.heading = sample.heading;
  // This is the speed store() has already converted.
  location.speed = sample.speed;
}

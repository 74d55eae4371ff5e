// The vehicle-data callback: position text, the two NMEA sentences byte for
// byte, the checksum, knots, the buffer bound with extreme values, the
// choice between the plain and the dead-reckoned sample, the location
// record, UTC whatever the process's zone, and pushes racing samples.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>

#include "MLSomeIPServiceCallback.h"
#include "MLTimeServiceSubscribe.h"

namespace {

// Hands position samples to an MLSomeIPServiceCallback and checks the NMEA sentences and the
// location record that come out. Sample builds the input; callbackGnss or callbackGnssDR stores
// it, and getNMEASentence and getLocationData then combine the stored sample with the time held by
// the clock. Both getters answer false while either the sample or the time is missing, so a test
// must supply both before it reads. Some tests call makeLocStr, calcChecksum and the sentence
// builders directly.
_stDRData Sample(double latitude, double longitude, float altitude = 545.4f, float speed = 0.f,
                 float heading = 0.f) {
  _stDRData sample{};
  sample.latitude = latitude;
  sample.longitude = longitude;
  sample.altitudeMeanSeaLevel = altitude;
  sample.speed3D = speed;
  sample.headingYawAngle = heading;
  sample.accuracyHorizontal = 3.5f;
  sample.accuracyVertical = 7.25f;
  return sample;
}

// 1994-03-23 12:35:19 UTC, the time of the sentences below.
const char kDate[] = "1994-03-23";
const char kTime[] = "12:35:19.000+00:00";

class SomeIPCallbackTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with this time set and no
  // sample stored.
  void SetUp() override { clock.makeDateTime(kDate, kTime); }
  MLTimeServiceSubscribe clock;  // the time service, unsubscribed
  // Declared after the clock whose address it takes: members are built in this order and destroyed
  // in reverse, so the clock outlives the callback.
  MLSomeIPServiceCallback cb{&clock};
};

// Degrees and decimal minutes run together: 48.1173 is 48 degrees and 0.1173 * 60 = 7.038 minutes,
// hence 4807.038000. Latitude pads its degrees to two digits and longitude to three, the sign
// becomes the letter, and zero counts as N and E.
TEST_F(SomeIPCallbackTest, PositionText) {
  struct Case {
    double latitude, longitude;
    const char* text;
  } cases[] = {
      {48.1173, 11.5167, "4807.038000,N,01131.002000,E"},
      {48.1173, -11.5167, "4807.038000,N,01131.002000,W"},
      {-0.5, -0.5, "0030.000000,S,00030.000000,W"},
      {48.1, 11.51, "4806.000000,N,01130.600000,E"},       // latitude minutes below 10
      {48.5, 11.1, "4830.000000,N,01106.000000,E"},        // longitude minutes below 10
      {0.0, 0.0, "0000.000000,N,00000.000000,E"},
      {-90.0, 180.0, "9000.000000,S,18000.000000,E"},
      {89.999999, -179.999999, "8959.999940,N,17959.999940,W"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cb.makeLocStr(c.latitude, c.longitude)) << c.latitude << " " << c.longitude;
    EXPECT_EQ(cb.locationText(), c.text) << c.latitude << " " << c.longitude;
  }
}

// Each row spoils one coordinate and leaves the other at 0, so both range checks are proved
// separately. The limits themselves are valid: the table above accepts -90 and 180.
TEST_F(SomeIPCallbackTest, PositionsOffTheGlobeGiveNoText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[][2] = {{nan, 0}, {0, nan}, {inf, 0}, {0, -inf}, {1e300, 0}, {0, -1e300}, {90.5, 0}, {0, 180.5}};
  for (const auto& c : cases) {
    EXPECT_FALSE(cb.makeLocStr(c[0], c[1])) << c[0] << " " << c[1];
    EXPECT_EQ(cb.locationText(), "") << c[0] << " " << c[1];
  }
}

TEST_F(SomeIPCallbackTest, TheTwoSentencesByteForByte) {
  // The sample's speed is in metres per second; dividing 22.4 knots by the conversion factor makes
  // the sentence show 22.4000 again.
  cb.callbackGnss(Sample(48.1173, 11.5167, 545.4f, static_cast<float>(22.4 / 1.943844), 84.4f));
  long long timestamp = 0;
  std::string gga, rmc;
  ASSERT_TRUE(cb.getNMEASentence(timestamp, gga, rmc));
  // 8847 days after 1970-01-01 make 764380800 seconds, and 12:35:19 adds 45319.
  EXPECT_EQ(timestamp, 764426119);
  EXPECT_EQ(gga, "$GPGGA,123519.00,4807.038000,N,01131.002000,E,1,,,545.4,M,,M,,*51");
  EXPECT_EQ(rmc, "$GPRMC,123519.00,A,4807.038000,N,01131.002000,E,22.4000,84.4000,230394,,,*11");
}

// The sum is the XOR of the characters, written as a star and two upper-case hex digits: 'A' is
// 0x41 and 'B' 0x42, which gives 03, and two equal commas cancel to 00. A leading dollar is left
// out of the sum, so "$A" and "A" agree.
TEST_F(SomeIPCallbackTest, ChecksumCoversEverythingBetweenDollarAndStar) {
  struct Case {
    const char* text;
    const char* sum;
  } cases[] = {{"$", "*00"}, {"$A", "*41"}, {"$AB", "*03"}, {"$,,", "*00"}, {"$,", "*2C"}, {"A", "*41"}};
  for (const Case& c : cases) EXPECT_EQ(MLSomeIPServiceCallback::calcChecksum(c.text), c.sum) << c.text;
  // Every sentence's own stars agree with the rule.
  cb.callbackGnss(Sample(-33.8688, 151.2093, 58.f, 3.f, 270.f));
  long long timestamp;
  std::string gga, rmc;
  ASSERT_TRUE(cb.getNMEASentence(timestamp, gga, rmc));
  for (const std::string& sentence : {gga, rmc}) {
    const size_t star = sentence.find('*');
    ASSERT_NE(star, std::string::npos) << sentence;
    // The result includes the star, so comparing it with the whole tail also proves that nothing
    // follows the two checksum digits.
    EXPECT_EQ(MLSomeIPServiceCallback::calcChecksum(sentence.substr(0, star).c_str()), sentence.substr(star))
        << sentence;
  }
}

TEST_F(SomeIPCallbackTest, SpeedInKnotsInTheSentenceAndTheLocation) {
  cb.callbackGnss(Sample(48.1173, 11.5167, 545.4f, 10.f, 84.4f));
  long long timestamp = 0;
  std::string gga, rmc;
  ASSERT_TRUE(cb.getNMEASentence(timestamp, gga, rmc));
  // 10 m/s is 19.43844 knots: the sentence rounds it to four decimals, the location record below
  // keeps the full value.
  EXPECT_NE(rmc.find(",19.4384,84.4000,"), std::string::npos) << rmc;
  MlLocationCoordinates location{};
  ASSERT_TRUE(cb.getLocationData(timestamp, location));
  EXPECT_DOUBLE_EQ(location.speed, 19.43844);
  EXPECT_DOUBLE_EQ(location.latitude, 48.1173);
  EXPECT_DOUBLE_EQ(location.longitude, 11.5167);
  // 545.4f is not exactly 545.4, so the expected value takes the same way from float to double;
  // 3.5 and 7.25 are exact in both types.
  EXPECT_DOUBLE_EQ(location.altitude, static_cast<double>(545.4f));
  EXPECT_DOUBLE_EQ(location.accuracy, 3.5);
  EXPECT_DOUBLE_EQ(location.altitudeAccuracy, 7.25);
  EXPECT_DOUBLE_EQ(location.heading, static_cast<double>(84.4f));
  EXPECT_EQ(timestamp, 764426119);
}

TEST_F(SomeIPCallbackTest, NothingWithoutTimeOrSample) {
  // Recognisable old values, so the checks below can prove that a failed call leaves its outputs
  // untouched.
  long long timestamp = 42;
  std::string gga = "old", rmc = "old";
  MlLocationCoordinates location{};
  location.latitude = 1.0;
  // No sample yet.
  EXPECT_FALSE(cb.getNMEASentence(timestamp, gga, rmc));
  EXPECT_FALSE(cb.getLocationData(timestamp, location));
  // A sample, but no time.
  cb.callbackGnss(Sample(48.1173, 11.5167));
  // An empty time text leaves the clock without a time although the date is given.
  clock.makeDateTime(kDate, "");
  EXPECT_FALSE(cb.getNMEASentence(timestamp, gga, rmc));
  EXPECT_FALSE(cb.getLocationData(timestamp, location));
  EXPECT_EQ(timestamp, 42);
  EXPECT_EQ(gga, "old");
  EXPECT_EQ(rmc, "old");
  EXPECT_EQ(location.latitude, 1.0);
  // The time back, then the data cleared.
  clock.makeDateTime(kDate, kTime);
  // No new sample was pushed, so this also shows that the stored one survived the spell without
  // time.
  EXPECT_TRUE(cb.getNMEASentence(timestamp, gga, rmc));
  cb.clearData();
  EXPECT_FALSE(cb.getNMEASentence(timestamp, gga, rmc));
  EXPECT_FALSE(cb.getLocationData(timestamp, location));
}

// One callback serves all the steps, so each sample has to displace the one from the other source.
// The quality field tells which one was used: 1 for plain, 6 for dead-reckoned.
TEST_F(SomeIPCallbackTest, TheMoreRecentOfPlainAndDeadReckonedSample) {
  long long timestamp;
  std::string gga, rmc;
  struct Step {
    bool deadReckoned;
    double latitude;
    const char* quality;  // the GGA fix quality field
    const char* position;
  } steps[] = {
      {false, 10.5, ",1,", "1030.000000,N"},
      {true, 11.5, ",6,", "1130.000000,N"},
      {false, 12.5, ",1,", "1230.000000,N"},  // plain again after dead reckoning: not shadowed
      {true, 13.5, ",6,", "1330.000000,N"},
  };
  for (const Step& s : steps) {
    if (s.deadReckoned)
      cb.callbackGnssDR(Sample(s.latitude, 11.5167));
    else
      cb.callbackGnss(Sample(s.latitude, 11.5167));
    ASSERT_TRUE(cb.getNMEASentence(timestamp, gga, rmc)) << s.latitude;
    // Position, longitude and quality are searched as one piece, so a matching digit elsewhere in
    // the sentence cannot pass for the quality.
    EXPECT_NE(gga.find(std::string(s.position) + ",01131.002000,E" + s.quality), std::string::npos) << gga;
    EXPECT_NE(rmc.find(s.position), std::string::npos) << rmc;
    MlLocationCoordinates location{};
    ASSERT_TRUE(cb.getLocationData(timestamp, location));
    EXPECT_DOUBLE_EQ(location.latitude, s.latitude);
  }
}

TEST_F(SomeIPCallbackTest, ExtremeValuesNeverGiveASentencePastTheBuffer) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {nan, inf, -inf, 1e300, -1e300, 1e30, std::numeric_limits<double>::denorm_min(), 0.0};
  for (double value : values) {
    SCOPED_TRACE(value);
    // Each builder alone, with text-sized values.
    ASSERT_TRUE(cb.makeLocStr(-89.999999, -179.999999));
    // The builders take neither position nor time as arguments, so both are set before they run.
    EXPECT_NE(cb.convertUTC(253402300799ULL), 0);  // 9999-12-31 23:59:59
    const bool gga = cb.buildGPGGA(true, value, false);
    const bool rmc = cb.buildGPRMC(true, value, value, false);
    // Strictly less, which leaves room for the terminator in a buffer of that size.
    EXPECT_LT(cb.ggaSentence().size(), MLSomeIPServiceCallback::kSentenceBuffer);
    EXPECT_LT(cb.rmcSentence().size(), MLSomeIPServiceCallback::kSentenceBuffer);
    // A refused sentence is left empty rather than cut short, so the return value and the text
    // have to agree.
    EXPECT_EQ(gga, !cb.ggaSentence().empty());
    EXPECT_EQ(rmc, !cb.rmcSentence().empty());
    // In plain decimals 1e300 needs 301 digits before the point. For 1e30 the test fixes no
    // outcome; just the size limit and the agreement above apply to it.
    if (!std::isfinite(value) || std::fabs(value) > 1e100) {
      EXPECT_FALSE(gga);
      EXPECT_FALSE(rmc);
    }
    // Through a sample: a position or altitude that cannot be written is
    // no sentence at all, the location record still carries the sample.
    long long timestamp = 0;
    std::string ggaText, rmcText;
    const float f = static_cast<float>(value);
    for (const _stDRData& sample : {Sample(value, value), Sample(45.0, 9.0, f, f, f)}) {
      // Drops the previous round's sample, so the sentences can come from this one alone.
      cb.clearData();
      cb.callbackGnss(sample);
      if (cb.getNMEASentence(timestamp, ggaText, rmcText)) {
        EXPECT_LT(ggaText.size(), MLSomeIPServiceCallback::kSentenceBuffer);
        EXPECT_LT(rmcText.size(), MLSomeIPServiceCallback::kSentenceBuffer);
      }
    }
  }
}

// Midnight of 2021-03-04 is 1614816000, and 05:06:07 adds 18367 to give 1614834367. Neither the
// fraction nor the +01:00 suffix changes the count.
TEST_F(SomeIPCallbackTest, TimeIsUtcWhateverTheZone) {
  const char* before = getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards the
  // pointer serves just to tell whether TZ was set.
  const std::string saved = before ? before : "";
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "UTC"}) {
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ before any time is converted.
    tzset();
    clock.makeDateTime("2021-03-04", "05:06:07.890+01:00");
    EXPECT_EQ(clock.getTimeStamp(), 1614834367) << zone;
    EXPECT_EQ(cb.convertUTC(1614834367), 1614834367) << zone;
    cb.callbackGnss(Sample(48.1173, 11.5167));
    long long timestamp;
    std::string gga, rmc;
    ASSERT_TRUE(cb.getNMEASentence(timestamp, gga, rmc)) << zone;
    EXPECT_EQ(gga.compare(0, 17, "$GPGGA,050607.00,"), 0) << zone << " " << gga;
    EXPECT_NE(rmc.find(",040321,"), std::string::npos) << zone << " " << rmc;
  }
  // An unset TZ and an empty one mean different things, so an absent variable is removed again and
  // not set to "".
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(SomeIPCallbackTest, PushesNeverSeeHalfASample) {
  // Writers store samples whose latitude and longitude always agree; a push
  // that saw half of one would give a location whose two differ.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // The values run from 0.25 to 79.25, valid for both coordinates and exact in binary, and
      // neighbouring samples differ, so a mix of two would show.
      const double v = (i % 80) + 0.25;
      if (i % 3 == 0)
        cb.callbackGnssDR(Sample(v, v));
      else
        cb.callbackGnss(Sample(v, v));
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      long long timestamp;
      MlLocationCoordinates location{};
      std::string gga, rmc;
      // A read before the first sample returns false and counts as neither torn nor whole.
      if (cb.getLocationData(timestamp, location) && location.latitude != location.longitude) ++torn;
      cb.getNMEASentence(timestamp, gga, rmc);
    }
  });
  // The reader ends by itself after 2000 rounds, the writer not before stop is set: joining the
  // writer first would hang.
  reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace

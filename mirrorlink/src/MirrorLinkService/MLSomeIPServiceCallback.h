// The vehicle-data client's callback: keeps the last plain and the last
// dead-reckoned GNSS sample and builds from the more recent of the two the
// NMEA sentences ($GPGGA, $GPRMC) and the location record the phone's GPS
// and location data services push every 500 ms.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <ml/MlTypes.h>

#include "ITELVOSomeipServiceCB.h"

class MLTimeServiceSubscribe;

// One stored GNSS sample; speed in knots.
struct stMLGNSSData {
  bool isValid;
  bool isReceived;
  bool isDeadReckoning;
  double latitude;
  double longitude;
  double altitude;
  double heading;
  double accuracy;
  double altitudeAccuracy;
  double speed;
};

class MLSomeIPServiceCallback : public ITELVOSomeipServiceCB {
 public:
  // Every sentence is built in a buffer of this size, terminator included.
  static constexpr size_t kSentenceBuffer = 100;
  // m/s to knots.
  static constexpr double kKnotsPerMetrePerSecond = 1.943844;

  // The singleton, created on first use and never deleted.
  static MLSomeIPServiceCallback* getInstance();

  // Reads the time from `timeSource`, or from the time subscriber's
  // singleton when null (the service).
  explicit MLSomeIPServiceCallback(MLTimeServiceSubscribe* timeSource = nullptr);

  // A GNSS position and a dead-reckoned one (runtime worker threads).
  bool callbackGnss(const _stDRData& position) override;
  bool callbackGnssDR(const _stDRData& position) override;

  // The two sentences for the current UTC time of the time service and the
  // more recently received sample. False, with the outputs untouched, when
  // no time is known, no valid sample was received, or the sample cannot be
  // written as a sentence (a value that is not finite, a position outside
  // ±90/±180 degrees, a sentence longer than the buffer).
  bool getNMEASentence(long long& timestamp, std::string& gga, std::string& rmc);

  // The location record (speed in knots) for the same time and sample.
  // False, with the outputs untouched, when no time is known or no valid
  // sample was received.
  bool getLocationData(long long& timestamp, MlLocationCoordinates& coordinates);

  // Forgets both samples, the sentences, the location and the time.
  void clearData();

  // The sentence parts, public for the tables and the fuzz target; each
  // works on the object's texts and takes the caller's lock for granted.
  // Position text "ddmm.mmmmmm,N,dddmm.mmmmmm,E", the minutes rounded to
  // six decimals with the carry into the degrees (always below 60); false
  // (text empty) for a position that is not finite or outside ±90/±180
  // degrees.
  bool makeLocStr(double latitude, double longitude);
  // The sentences from `time`, `date` and `locStr`; false (sentence empty)
  // when a value is not finite or the sentence would not fit the buffer.
  // The course is written within [0, 360).
  bool buildGPGGA(bool valid, double altitude, bool deadReckoning);
  bool buildGPRMC(bool valid, double speed, double course, bool deadReckoning);
  // Splits UTC seconds into `time` (hhmmss.00) and `date` (ddmmyy) and gives
  // back the same seconds; 0 (texts empty) when they cannot be split.
  long long convertUTC(unsigned long long seconds);
  // "*XX": the exclusive-or of every byte after the leading '$'.
  static std::string calcChecksum(const char* text);
  // Copies a sample into `location`.
  void buildLocationData(const stMLGNSSData& sample);

  const std::string& locationText() const { return locStr; }
  const std::string& ggaSentence() const { return gga; }
  const std::string& rmcSentence() const { return rmc; }

 private:
  void store(stMLGNSSData& into, bool deadReckoning, const _stDRData& position, const char* operation);
  // The sample to send: the more recently received one; null when none.
  const stMLGNSSData* chosenSample() const;
  // For a request at UTC `seconds`: splits the time into `t` and the texts
  // and gives the valid sample to send; null when there is no time or no
  // valid sample.
  const stMLGNSSData* requestedSample(long long seconds, long long& t);
  bool appendChecksum(char* buffer, int used);

  long long timeStamp() const;

  static MLSomeIPServiceCallback* m_pInstance;
  MLTimeServiceSubscribe* const mTimeSource;

  // Guards every member below: the samples are written by the runtime's
  // worker threads and read by the pushes, which must never see half a
  // sample.
  mutable std::mutex m_mutex;
  std::string locStr;
  std::string date;
  std::string time;
  uint8_t dateLength = 0;
  uint8_t timeLength = 0;
  long long timestamp = 0;
  MlLocationCoordinates location{};
  std::string gga;
  std::string rmc;
  stMLGNSSData gnss{};
  stMLGNSSData deadReckoning{};
  // Receive order of the two samples: a dead-reckoned sample must not
  // shadow a later plain one.
  uint64_t gnssOrder = 0;
  uint64_t deadReckoningOrder = 0;
  uint64_t receiveCount = 0;
};

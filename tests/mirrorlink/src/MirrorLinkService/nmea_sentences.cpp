// Reads samples, one per line "seconds latitude longitude altitude speed
// course deadReckoned" (speed in m/s), and writes for each the two
// sentences on one line separated by a space, or "none" when the callback
// gives none. Driven by nmea_property_test.py.
#include <cstdio>
#include <iostream>
#include <string>

#include <zunder/qd_log.h>

#include "MLSomeIPServiceCallback.h"
#include "MLTimeServiceSubscribe.h"

int main() {
  qd_log_set_threshold(1000);
  MLTimeServiceSubscribe clock;
  MLSomeIPServiceCallback cb(&clock);
  long long seconds;
  double latitude, longitude, altitude, speed, course;
  int deadReckoned;
  while (std::cin >> seconds >> latitude >> longitude >> altitude >> speed >> course >> deadReckoned) {
    time_t stamp = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&stamp, &utc);
    char date[32], time[32];
    snprintf(date, sizeof date, "%d-%d-%d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    snprintf(time, sizeof time, "%d:%d:%d.0+00:00", utc.tm_hour, utc.tm_min, utc.tm_sec);
    clock.makeDateTime(date, time);
    _stDRData sample{};
    sample.latitude = latitude;
    sample.longitude = longitude;
    sample.altitudeMeanSeaLevel = static_cast<float>(altitude);
    sample.speed3D = static_cast<float>(speed);
    sample.headingYawAngle = static_cast<float>(course);
    cb.clearData();
    if (deadReckoned)
      cb.callbackGnssDR(sample);
    else
      cb.callbackGnss(sample);
    long long timestamp;
    std::string gga, rmc;
    if (cb.getNMEASentence(timestamp, gga, rmc))
      std::cout << gga << ' ' << rmc << '\n';
    else
      std::cout << "none\n";
  }
  return 0;
}

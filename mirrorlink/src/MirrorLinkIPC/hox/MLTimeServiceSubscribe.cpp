#include "MLTimeServiceSubscribe.h"

#include <cstdio>

MLTimeServiceSubscribe* MLTimeServiceSubscribe::getInstance() {
  static MLTimeServiceSubscribe* instance = new MLTimeServiceSubscribe();
  return instance;
}

void MLTimeServiceSubscribe::makeDateTime(const std::string& date, const std::string& time) {
  if (date.empty() || time.empty()) {
    mTimeStamp = 0;
    return;
  }
  std::lock_guard<std::mutex> lock(mDateTimeMutex);
  mDateTime = tm{};
  int fraction = 0;
  int offsetHours = 0;
  int offsetMinutes = 0;
  sscanf(date.c_str(), "%d-%d-%d", &mDateTime.tm_year, &mDateTime.tm_mon, &mDateTime.tm_mday);
  sscanf(time.c_str(), "%d:%d:%d.%d+%d:%d", &mDateTime.tm_hour, &mDateTime.tm_min, &mDateTime.tm_sec, &fraction,
         &offsetHours, &offsetMinutes);
  struct tm copy = mDateTime;
  copy.tm_mon -= 1;
  copy.tm_year -= 1900;
  copy.tm_isdst = 0;
  // The element's date and time are UTC: convert them as UTC, whatever the
  // process's zone.
  mTimeStamp = static_cast<long long>(timegm(&copy));
}

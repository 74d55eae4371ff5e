// The time-service subscriber: the vehicle's UTC time as seconds since
// 1970, read by the NMEA builder, and the customer time for the client
// profile. This build follows no service yet: the stamp comes from
// makeDateTime alone and the customer time is 0.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

class MLTimeServiceSubscribe {
 public:
  // The singleton, created on first use and never deleted.
  static MLTimeServiceSubscribe* getInstance();
  static long getCustomerTime() { return 0; }

  // The last UTC time in seconds since 1970; 0 while none is known. Any
  // thread.
  long long getTimeStamp() const { return mTimeStamp.load(); }

  // Takes a "UTC" element's date ("year-month-day") and time
  // ("hh:mm:ss.fraction+hh:mm"; fraction and offset are not used) as the
  // UTC stamp; an empty date or time makes it 0.
  void makeDateTime(const std::string& date, const std::string& time);

 private:
  std::atomic<long long> mTimeStamp{0};
  std::mutex mDateTimeMutex;  // guards mDateTime
  struct tm mDateTime {};
};

// The time-service subscriber. This build subscribes nothing yet: the
// customer time is 0.
#pragma once

class MLTimeServiceSubscribe {
 public:
  static MLTimeServiceSubscribe* getInstance();
  static long getCustomerTime() { return 0; }
};

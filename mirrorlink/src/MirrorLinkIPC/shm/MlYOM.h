// The engineering-menu settings. This build reads no shared memory yet: the
// menu's reset values (country code 19, pixel format 0, certificate type 0,
// DAP status 1).
#pragma once

class MlYOM {
 public:
  static MlYOM* getInstance();
  void update_lsm_data(int segment);
  int getYomCountryCode() { return 19; }
  int getYomPixelFormat() { return 0; }
  int getCertType() { return 0; }
  int getDAPStatus() { return 1; }
};

// The core's GPS, media and location data services with the service's
// listeners of them; the connection-state manager reaches the services here.
#pragma once

#include <ml/MlCore.h>

class MlGpsDataServiceCallback;
class MlMediaDataServiceCallback;
class MlLocationDataServiceCallback;

class MLCommonDataBus {
 public:
  explicit MLCommonDataBus(MlCore* core);
  // The listeners are process-wide singletons that the core may still call;
  // the bus lives for the whole process, so they stay. Defined here, so that
  // the class has no key function and every user of it has its type
  // information (the manager's library does not link the bus's).
  virtual ~MLCommonDataBus() = default;

  MlGpsDataService* gps() { return m_pGps; }
  MlMediaDataService* media() { return m_pMedia; }
  MlLocationDataService* location() { return m_pLocation; }

 private:
  MlGpsDataService* m_pGps = nullptr;
  MlMediaDataService* m_pMedia = nullptr;
  MlLocationDataService* m_pLocation = nullptr;
  MlGpsDataServiceCallback* m_pGpsListener = nullptr;
  MlMediaDataServiceCallback* m_pMediaListener = nullptr;
  MlLocationDataServiceCallback* m_pLocationListener = nullptr;
};

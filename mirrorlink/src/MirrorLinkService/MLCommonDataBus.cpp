/*
 * Fetches the core's GPS, location and media services once, registering a singleton listener with
 * each; given no core, the service pointers stay null although the listener pointers are already
 * set.
 */
#include "MLCommonDataBus.h"

#include "MlGpsDataServiceCallback.h"
#include "MlLocationDataServiceCallback.h"
#include "MlMediaDataServiceCallback.h"

MLCommonDataBus::MLCommonDataBus(MlCore* core)
    : m_pGpsListener(MlGpsDataServiceCallback::getInstance()),
      m_pMediaListener(MlMediaDataServiceCallback::getInstance()),
      m_pLocationListener(MlLocationDataServiceCallback::getInstance()) {
  if (core == nullptr) return;
  m_pGps = core->getGpsDataService(m_pGpsListener);
  m_pLocation = core->getLocationDataService(m_pLocationListener);
  m_pMedia = core->getMediaDataService(m_pMediaListener);
}

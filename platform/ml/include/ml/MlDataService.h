// The core library's services on the phone: notifications, GPS, location,
// media and Bluetooth out-of-band, with the listeners the core calls on its
// own thread.
#ifndef ML_MLDATASERVICE_H
#define ML_MLDATASERVICE_H

#include <ml/MlTypes.h>

class MlNotificationServiceListner {
 public:
  virtual ~MlNotificationServiceListner() {}
  // A notification of the phone, by the core's id text ("" when the phone
  // closed the last one).
  virtual void activeNotiEvent(char* notiId) = 0;
};

// The data-service listeners, their operations in slot order.
class MlDataServiceListener {
 public:
  virtual ~MlDataServiceListener() {}
  virtual void serviceStarted() {}
  virtual void serviceStopped() {}
  // The phone keeps the service running (repeated while it does).
  virtual void serviceRunning() {}
};

// Coordinate systems of the GPS and location services (1 WGS-84).
typedef int MlGpsCoordinateSystem;
typedef int MlLocationCoordinateSystem;

class MlGpsDataServiceListener : public MlDataServiceListener {
 public:
  virtual void gpsChangeCurrentCoord(MlGpsCoordinateSystem system) { (void)system; }
};

class MlLocationDataServiceListener : public MlDataServiceListener {
 public:
  virtual void locationChangeCurrentCoord(MlLocationCoordinateSystem system) { (void)system; }
};

class MlMediaDataServiceListener : public MlDataServiceListener {
 public:
  virtual void serviceStartFailed() {}
  // Status 2: playing.
  virtual void mediaPlayerStatus(int playingAppId, unsigned char status) {
    (void)playingAppId;
    (void)status;
  }
  // The item and its texts and bytes are the core's, valid during the call.
  virtual void mediaCurrentMedia(MlMediaMediaItem* item) { (void)item; }
  virtual void mediaNextMedia(MlMediaMediaItem* item) { (void)item; }
  virtual void mediaPlaybackPosition(int position) { (void)position; }
  virtual void mediaControlMediaItemResult(unsigned int result) { (void)result; }
};

class MlBtOobDataServiceListener : public MlDataServiceListener {
 public:
  virtual void btoobServiceError(int error) { (void)error; }
  virtual void btoobStaticServerConfig(char* address, bool pairable, bool connectable) {
    (void)address;
    (void)pairable;
    (void)connectable;
  }
  virtual void btoobDynamicServerConfig(bool pairable, bool connectable) {
    (void)pairable;
    (void)connectable;
  }
  virtual void btoobHandoverRequest(MlBtEIRDataList* list) { (void)list; }
  virtual void btoobServerConfirm(bool confirmed) { (void)confirmed; }
};

// Every operation returns 0 on success unless a test scripted another result.
class MlNotificationService {
 public:
  virtual ~MlNotificationService() {}
  virtual int invokeAction(const char* notiId, const char* actionId) = 0;
};

class MlGpsDataService {
 public:
  virtual ~MlGpsDataService() {}
  virtual int currentCoord(int coord) = 0;
  virtual int nmea(long long timestamp, const char* sentence) = 0;
};

class MlLocationDataService {
 public:
  virtual ~MlLocationDataService() {}
  virtual int currentCoord(int coord) = 0;
  virtual int geoLocation(long long timestamp, MlLocationCoordinates coordinates) = 0;
};

class MlMediaDataService {
 public:
  virtual ~MlMediaDataService() {}
  virtual int startService() = 0;
  virtual int stopService() = 0;
  virtual int getPlayerStatus() = 0;
  virtual int subscribePlayerStatus() = 0;
  virtual int unsubscribePlayerStatus() = 0;
  virtual int getCurrentItem() = 0;
  virtual int subscribeCurrentItem() = 0;
  virtual int unsubscribeCurrentItem() = 0;
  virtual int getNextItem() = 0;
  virtual int subscribeNextItem() = 0;
  virtual int unsubscribeNextItem() = 0;
  virtual int getPlaybackPosition() = 0;
  virtual int subscribePlaybackPosition() = 0;
  virtual int unsubscribePlaybackPosition() = 0;
  virtual int controlItem(unsigned char control) = 0;
};

#endif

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

class MlDataServiceListener {
 public:
  virtual ~MlDataServiceListener() {}
  virtual void serviceStarted() {}
  virtual void serviceStopped() {}
  virtual void subscribed(int object) { (void)object; }
  virtual void unsubscribed(int object) { (void)object; }
};

class MlGpsDataServiceListener : public MlDataServiceListener {};
class MlLocationDataServiceListener : public MlDataServiceListener {};

class MlMediaDataServiceListener : public MlDataServiceListener {
 public:
  virtual void playerStatus(int status) { (void)status; }
  virtual void currentItem(MlMediaMediaItem* item) { (void)item; }
  virtual void nextItem(MlMediaMediaItem* item) { (void)item; }
  virtual void playbackPosition(int position) { (void)position; }
};

class MlBtOobDataServiceListener : public MlDataServiceListener {
 public:
  virtual void handoverRequest(MlBtEIRDataList* list) { (void)list; }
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

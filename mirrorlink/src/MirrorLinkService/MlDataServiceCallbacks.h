// The service's listeners of the core's GPS, location and media data
// services. This build only logs what the phone reports; the position pushes
// come with the vehicle-data client.
#pragma once

#include <ml/MlDataService.h>

class MlGpsDataServiceCallback : public MlGpsDataServiceListener {
 public:
  static MlGpsDataServiceCallback* getInstance();
  void serviceStarted() override;
  void serviceStopped() override;
  void subscribed(int object) override;
  void unsubscribed(int object) override;
};

class MlLocationDataServiceCallback : public MlLocationDataServiceListener {
 public:
  static MlLocationDataServiceCallback* getInstance();
  void serviceStarted() override;
  void serviceStopped() override;
  void subscribed(int object) override;
  void unsubscribed(int object) override;
};

class MlMediaDataServiceCallback : public MlMediaDataServiceListener {
 public:
  static MlMediaDataServiceCallback* getInstance();
  void serviceStarted() override;
  void serviceStopped() override;
  void playerStatus(int status) override;
  void playbackPosition(int position) override;
};

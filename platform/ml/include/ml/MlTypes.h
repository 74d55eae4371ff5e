// Types and records of the MirrorLink core library.
#ifndef ML_MLTYPES_H
#define ML_MLTYPES_H

#include <cstdint>

// Application category of the MirrorLink specification (0x10006 a home
// screen application, 0x30000.. media, 0x50000 navigation, 0x80000.. ...).
typedef int MlAppCategory;
// 0 landscape, 1 portrait.
typedef int MlOrientation;
// Device keys 0..15 and multimedia keys 0..6 (offsets of the X11 key symbols
// 0x30000200 and 0x30000400).
typedef int MlDeviceKey;
typedef int MlMultimediaKey;

enum MlDeviceType { ML_DEVICE_USB = 0, ML_DEVICE_WIRELESS = 1 };
enum MlKeyStatus { ML_KEY_RELEASED = 0, ML_KEY_PRESSED = 1 };

enum {
  ML_MAX_APPS = 128,
  ML_MAX_NOTI_ACTIONS = 8,
  ML_MAX_AUDIO_CONTEXT = 16,
  ML_MAX_TOUCHES = 5,
  ML_ID_LEN = 64,
  ML_NAME_LEN = 256,
  ML_TEXT_LEN = 1024
};

struct MlVersion {
  char version[ML_NAME_LEN];
};

// One application of the phone. Ids are hexadecimal text.
struct MlAppInfo {
  char appId[ML_ID_LEN];
  char appName[ML_NAME_LEN];
  char iconPath[ML_NAME_LEN];
  MlAppCategory appCategory;
  // Bit mask: 0x5 certified for parking, 0xA certified for driving.
  unsigned int certFlags;
  // 2: not available.
  int resourceStatus;
  // 0 not running, 1 foreground, 2 background.
  int runStatus;
};

struct MlUserApplist {
  int count;
  MlAppInfo appInfo[ML_MAX_APPS];
};

struct MlDeviceInfo {
  char friendlyName[ML_NAME_LEN];
  // 12 hexadecimal digits, no separators.
  char btAddr[ML_ID_LEN];
  char manufacturer[ML_NAME_LEN];
  char modelName[ML_NAME_LEN];
};

struct MlNotiAction {
  char actionId[ML_ID_LEN];
  char actionName[ML_NAME_LEN];
  unsigned char launchApp;
};

struct MlUserNotiInfo {
  char notiId[ML_ID_LEN];
  char title[ML_NAME_LEN];
  char body[ML_TEXT_LEN];
  char appId[ML_ID_LEN];
  int actionCount;
  // Null when the notification has no actions; else actionCount entries
  // owned by the record.
  MlNotiAction* actions;
  MlNotiAction actionStore[ML_MAX_NOTI_ACTIONS];
};

// The phone's current (or next) media item. Texts are null when the phone
// did not send them; `coverArt` is non-null when the item carries cover art,
// whose bytes (`coverArtData`, may be null) are `coverArtLength` long.
struct MlMediaMediaItem {
  int32_t number;
  char* title;
  char* artist;
  char* album;
  char* composer;
  char* genre;
  void* coverArt;
  unsigned char* coverArtData;
  uint32_t coverArtLength;
};

struct MlAudioContextEntry {
  char appId[ML_ID_LEN];
  MlAppCategory appCategory;
};

struct MlAudioContext {
  int count;
  MlAudioContextEntry entries[ML_MAX_AUDIO_CONTEXT];
};

struct MlKeyInfo {
  int deviceKey;
  int multimediaKey;
  int knobKey;
  int touchNum;
};

struct MlDataServiceInfo {
  unsigned char supportMediaService;
  unsigned char supportNaviService;
};

struct MlTouchPoint {
  uint32_t x;
  uint32_t y;
  uint32_t id;
  uint32_t pressed;
};

struct MlTouch {
  uint32_t count;
  MlTouchPoint touches[ML_MAX_TOUCHES];
};

struct MlBtEIRData {
  unsigned char type;
  unsigned char length;
  unsigned char data[32];
};

struct MlBtEIRDataList {
  int count;
  MlBtEIRData items[8];
};

struct MlLocationCoordinates {
  double latitude;
  double longitude;
  double altitude;
  double accuracy;
  double altitudeAccuracy;
  double heading;
  double speed;
};

#endif

#ifndef DAX_IAP2_HID_H
#define DAX_IAP2_HID_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "DaxArray.h"
#include "DaxMap.h"
#include "DaxString.h"
#include "IDaxPool.h"

class DaxIAP2;
class DaxIAPTransport;

/// The HID side of one iAP2 device. Toward the Apple device the accessory
/// is a media remote whose keys the head unit presses for the user, plus
/// any further HID components the identification pool lists, whose raw
/// reports clients send by component name. The object learns the
/// components from the identification pool, finds the bit of every key in
/// the media remote's report descriptor, keeps the media-remote report and
/// the keys held down, and sends reports either as AccessoryHIDReport
/// messages of started components (iAP2 HID) or on the transport's data
/// ports (native HID, asked for by the device's StartNativeHID).
///
/// Threads: the device's callers and the link's control thread. One mutex
/// guards every field; every public operation holds it from start to end,
/// engine sends, data-port writes and the wait before an early first
/// report included, so callers are served one after the other. Create and
/// Delete run while no other operation can (the device core's exclusive
/// lock).
class DaxIAP2HID {
 public:
  /// Paths of the reports.
  enum State : uint32_t {
    kUnset = 0,          ///< created, no path chosen
    kDisabled = 1,       ///< reports disabled, or deleted
    kIap2 = 2,           ///< StartHID / AccessoryHIDReport / StopHID
    kNative = 3,         ///< data ports of the transport
    kIap2AfterNative = 4 ///< native expected, no native media remote: iAP2 HID
  };
  /// The media remote's keys, in the order of the key table.
  enum Key : uint32_t {
    kPlay,
    kPause,
    kScanNextTrack,
    kScanPreviousTrack,
    kRandomPlay,
    kRepeat,
    kTrackingNormal,
    kTrackingIncrement,
    kTrackingDecrement,
    kMute,
    kVolumeIncrement,
    kVolumeDecrement,
    kPromote,
    kDemote,
    kAddToCart,
    kKeyCount
  };
  /// Where a key's bit is. The byte index is 16 bits wide so that a key
  /// far into a long report is still set in its own byte.
  struct KeyRecord {
    uint8_t present;
    uint8_t held;
    uint8_t bit;
    uint16_t byte;
  };
  /// A component of the component map.
  struct Component {
    uint16_t id;       ///< the identification pool's index
    int16_t dataport;  ///< -1 for iAP2 components
  };
  /// The message ids the identification pool is searched for.
  static constexpr uint16_t kStartHIDMessage = 0x6800;
  static constexpr uint16_t kStartNativeHIDMessage = 0x6806;
  /// How long after the media remote's start its first report may go,
  /// and the longest a report waits for that.
  static constexpr uint32_t kFirstReportWindowMs = 200;
  static constexpr uint32_t kLongestReportWaitMs = 100;

  DaxIAP2HID();
  /// Runs Delete, then frees the maps, the report and the name.
  ~DaxIAP2HID();
  DaxIAP2HID(const DaxIAP2HID&) = delete;
  DaxIAP2HID& operator=(const DaxIAP2HID&) = delete;

  /// Makes the mutex and reads the transport's protocol and role: 0; 12
  /// when the mutex cannot be made, 13 when it exists; the transport's
  /// error for its protocol.
  VelmoraError Create(DaxIAPTransport* transport, bool reports_disabled);
  /// State 1 and the mutex destroyed, once per Create. Always 0.
  VelmoraError Delete();

  /// The HID kinds the identification declared: 0 clears them, 1 iAP2 HID,
  /// 2 USB host HID, 3 Bluetooth HID. Always 0.
  VelmoraError OnIdentifyHID(uint32_t kind);
  /// The device asked for native HID: state 3. 0.
  VelmoraError OnStartNativeHID();
  /// Chooses the report path once identification is complete.
  VelmoraError SetupHID(IDaxPool* pool);

  /// Start and stop of a named iAP2 component by a client.
  VelmoraError StartHID(DaxIAP2& engine, const char* name, IDaxPool* pool);
  VelmoraError StopHID(DaxIAP2& engine, const char* name);
  /// One raw report of a named component.
  VelmoraError SendHIDReport(DaxIAP2& engine, const char* name, const uint8_t* bytes, size_t size, IDaxPool* pool);
  /// The media remote held for a player.
  VelmoraError StartPlaybackHID(DaxIAP2& engine, IDaxPool* pool);
  VelmoraError StopPlaybackHID(DaxIAP2& engine);
  /// Press (press 1) or release (any other value) of a media-engine key;
  /// code 6 chooses its key by the sign of argument.
  VelmoraError KeyUserEvent(DaxIAP2& engine, uint32_t press, uint32_t key, int32_t argument);
  /// One press and release of the tracking key of permille (1000 normal).
  VelmoraError SetAudiobookSpeed(DaxIAP2& engine, int32_t permille);

  /// The media-remote descriptor parser (runs under the caller's lock; a
  /// fresh object's may be called alone): 0; 11 for a descriptor it
  /// refuses; 12. The first media remote stored wins.
  VelmoraError StoreMediaRemoteDescriptor(const uint8_t* descriptor, size_t size, const char* name, uint16_t id);

  // Read access for tests and tools (under the mutex once created).
  uint32_t GetState();
  uint16_t MediaRemoteId();
  uint16_t MediaRemoteReportSize();
  KeyRecord GetKey(uint32_t key);
  bool IsStarted(uint16_t id);
  /// The key name as logged ("PLAY" ...), "" for none.
  static const char* KeyName(uint32_t key);
  /// The key of a media-engine key code (code 6 by the sign of argument),
  /// kKeyCount for none.
  static uint32_t KeyOfCode(uint32_t code, int32_t argument);
  /// The usage of a key.
  static uint16_t KeyUsage(uint32_t key);

 private:
  bool Lock();
  void Unlock();
  bool Started(uint16_t id);
  /// The identifier of the component called name: false when there is none.
  bool FindComponent(const char* name, uint16_t* id);
  void SetStarted(uint16_t id, bool started);
  /// StopHID of the media remote, which then leaves the started set.
  VelmoraError StopMediaRemoteLocked(DaxIAP2& engine);
  VelmoraError MediaRemoteReadyLocked(const char* caller);
  // The public operations' bodies, under the mutex.
  VelmoraError SetupHIDLocked(IDaxPool* pool);
  VelmoraError StartHIDLocked(DaxIAP2& engine, const char* name, IDaxPool* pool);
  VelmoraError StopHIDLocked(DaxIAP2& engine, const char* name);
  VelmoraError SendHIDReportLocked(DaxIAP2& engine, const char* name, const uint8_t* bytes, size_t size,
                                   IDaxPool* pool);
  VelmoraError StartPlaybackHIDLocked(DaxIAP2& engine, IDaxPool* pool);
  VelmoraError StopPlaybackHIDLocked(DaxIAP2& engine);
  VelmoraError KeyUserEventLocked(DaxIAP2& engine, uint32_t press, uint32_t key, int32_t argument);
  VelmoraError SetAudiobookSpeedLocked(DaxIAP2& engine, int32_t permille);
  VelmoraError ParseMediaRemote(const uint8_t* d, size_t size);
  VelmoraError ReadiAP2HID(IDaxPool* pool);
  VelmoraError ReadNativeHID(IDaxPool* pool);
  VelmoraError StartiAP2HID(DaxIAP2& engine, uint16_t id, IDaxPool* pool, bool media_remote);
  VelmoraError SendHIDReportCombined(DaxIAP2& engine, uint16_t id, const uint8_t* bytes, size_t size);
  VelmoraError TapKey(DaxIAP2& engine, KeyRecord* key);
  void ApplyHeldKeys(uint8_t* report, size_t size);
  void LogHIDKeyInfo(const KeyRecord& key, const char* name);
  void WaitForFirstReport();

  volatile int32_t m_delete_count;
  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;
  uint32_t m_state;
  DaxIAPTransport* m_transport;
  uint8_t m_native_capable;
  uint8_t m_reports_disabled;
  uint32_t m_protocol;
  DaxString m_mr_name;
  uint16_t m_mr_size;
  uint16_t m_mr_id;
  DaxArray<uint8_t> m_mr_report;
  DaxMap<DaxString, Component> m_components;
  DaxMap<uint16_t, uint8_t> m_started;
  DaxMap<uint16_t, uint8_t> m_native;
  DaxMap<uint16_t, uint16_t> m_dataports;
  uint8_t m_iap2_hid;
  uint8_t m_usb_host_hid;
  uint8_t m_bluetooth_hid;
  uint8_t m_started_by_start_hid;
  uint8_t m_started_for_playback;
  KeyRecord m_keys[kKeyCount];
  struct timespec m_earliest;
};

#endif  // DAX_IAP2_HID_H

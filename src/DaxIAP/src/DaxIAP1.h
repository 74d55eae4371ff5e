#ifndef DAX_IAP1_H
#define DAX_IAP1_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "DaxIAP1Cmd.h"
#include "DaxIAP1Link.h"
#include "DaxIAP1Responses.h"
#include "DaxIAPOpenParameters.h"
#include "DaxIAPProtocolDevices.h"
#include "DaxSignal.h"
#include "DaxThread.h"
#include "base/DaxIAPIdentificationResult.h"
#include "base/DaxIAPBluetoothUpdates.h"
#include "base/DaxIAPPlayStatus.h"
#include "base/DaxIAPPowerUpdates.h"
#include "IDaxIAP1Owner.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"

/// What the device refused of the accessory's FID tokens: one pair
/// {refused, status} per token kind, in the order IdentifyToken,
/// AccessoryCapsToken, AccessoryInfoToken, iPodPreferenceToken,
/// EAProtocolToken, BundleSeedIDPrefToken, ScreenInfoToken,
/// EAProtocolMetadataToken, AccessoryDigitalAudioSampleRatesToken,
/// AccessoryDigitalVideoDelayToken. 20 bytes.
struct VelmoraIAPIAP1Rejection {
  struct Pair {
    uint8_t rejected;
    uint8_t status;
  } tokens[10];
};
static_assert(sizeof(VelmoraIAPIAP1Rejection) == 20, "the iAP1 rejection record is 20 bytes");

/// Flags of the authentication signal.
enum : uint32_t {
  kIAP1AuthInfoRequested = 0x01,   ///< the device's first GetAccessoryInfo (non-IDPS flow)
  kIAP1AuthProvisional = 0x02,     ///< certificate accepted, full authentication not required
  kIAP1AuthFull = 0x04,            ///< the device reported authentication status 0
  kIAP1AuthInterrupted = 0x08,     ///< link failure, failed transfer or refused status
  kIAP1AuthCanceled = 0x10,        ///< Delete
  kIAP1AuthFirstInfoIgnored = 0x20,  ///< first GetAccessoryAuthenticationInfo of 0x1261/0x1263
  kIAP1AuthDeviceAccessFailed = 0x40,  ///< the provider answered 55 while signing
};

/// What GetDBiTunesInfo fills, type by type (0: 64-bit value; 1: five
/// bytes and a 16-bit value; 2 to 5: 32-bit values).
struct IAP1DBiTunesInfo {
  uint64_t type0;
  uint8_t type1_bytes[5];
  uint16_t type1_value;
  uint32_t types2to5[4];
};

/// One artwork format of the device.
struct IAP1ArtworkFormat {
  uint16_t format_id;
  uint8_t pixel_format;
  uint16_t width;
  uint16_t height;
};

/// The iAP1 protocol engine of one Apple device that speaks iAP1, embedded
/// in the iAP1 device (its owner). It owns the link over the device's
/// transport and stands between the link and every iAP1 command: it sends
/// commands synchronously (waiting for the answer), posts them, or sends
/// them with an answer handler; decides whether a packet the link matched
/// really answers its request, collecting multi-packet answers into the
/// request; dispatches the device's own commands to their handlers; keeps
/// what identification learned and hands the digital-audio format to the
/// audio reader.
///
/// Threads: the owner's (Create, ReCreate, Delete and every command; the
/// synchronous send blocks its caller), the link's receive thread
/// (OnReceive), its control thread (OnDeviceCommand and the handlers, one
/// at a time), whichever link thread fails first (OnDeviceError).
/// m_resource_a guards the maximum outgoing payload, the sample rate, the
/// supported notifications and the audio start count, and is never held
/// while calling the link or the audio reader; m_auth_mutex guards the
/// authentication flags; m_resource_b the location state; the change
/// detector's mutex its members; m_play_status_mutex the play-status cache
/// and its store count (every read, comparison and store of the record,
/// never held across a command, an owner call or the audio reader);
/// m_play_status_handoff_mutex the count handed to the audio reader, so
/// that the reader gets the records in the order they were stored. The delete count and the link's
/// transaction counter change atomically.
class DaxIAP1 : public IDaxIAP1LinkOwner {
 public:
  DaxIAP1();
  /// Delete, then frees what is left.
  ~DaxIAP1() override;
  DaxIAP1(const DaxIAP1&) = delete;
  DaxIAP1& operator=(const DaxIAP1&) = delete;

  /// Starts the engine for one connection: reads the configuration from
  /// params' identification pool, derives the device's traits from the
  /// transport and starts the link. components and options are lent (they
  /// outlive the engine's Delete), owner receives the reports. 0; 12 when
  /// created twice or a resource cannot be made; 13 when a resource exists;
  /// or the link's error. Earlier steps are not undone (Delete cleans up).
  VelmoraError Create(DaxIAPOpenParameters& params, const DaxIAPComponents& components, IDaxOptions* options,
                      IDaxIAP1Owner* owner);
  /// After the device reconnected on the same transport: takes params'
  /// pool and clients again and recomputes the authentication and media
  /// engine traits. 0.
  VelmoraError ReCreate(DaxIAPOpenParameters& params);
  /// Switches the device's notifications off once authenticated (on a live
  /// link they reach the device), then aborts the transport's reads, stops
  /// the link (every pending request ends with 14) and forgets the
  /// connection; once per Create, later calls log "redundant!". 0. An owner
  /// that must free its callers first aborts the transport itself before,
  /// and the notification-offs then end at once with 30.
  VelmoraError Delete();

  /// Sends a command and waits for its answer: 0 with *out holding the
  /// answered packet (one reference for the caller), or 11 without out, 12,
  /// or the link's code (19, 24, the link failure). expected: the answer's
  /// command id (or the lingo's acknowledgement command); timeout_ms -1
  /// uses the configured command timeout, max_tries -1 the configured
  /// retry count. Never on the receive thread.
  /// transaction_id: kIAP1DrawTransactionId draws a new one, else the id
  /// to send (-1 none); log_limit: payload bytes the packet log may show
  /// (0 all).
  VelmoraError SendIAP1Command(DaxIAP1Cmd** out, uint32_t lingo, uint32_t command, int32_t expected, uint32_t queue,
                               int32_t timeout_ms, const uint8_t* payload, uint32_t length, int32_t max_tries = -1,
                               int32_t transaction_id = kIAP1DrawTransactionId, uint64_t log_limit = 0);
  static constexpr int32_t kIAP1DrawTransactionId = -2;
  /// Queues a command that expects no answer, with transaction_id (a
  /// device command's id for replies, -1 for none): 0 once queued.
  VelmoraError PostIAP1Command(uint32_t lingo, uint32_t command, int32_t transaction_id, uint32_t queue,
                               const uint8_t* payload, uint32_t length);
  /// Queues a command whose answer (or failure) reaches handler on the
  /// link's receive thread: 0 once queued. transaction_id -1 draws a new
  /// one; max_tries -1 the configured retry count. On an error nothing
  /// reaches the handler.
  VelmoraError AsyncIAP1Command(DaxIAP1Response* handler, uint32_t lingo, uint32_t command, int32_t expected,
                                uint32_t queue, int32_t timeout_ms, const uint8_t* payload, uint32_t length,
                                int32_t transaction_id, int32_t max_tries = -1);
  /// Withdraws the queued request with transaction_id, or asks the device
  /// to cancel the sent one (the link's AbortCommand).
  VelmoraError AbortIAP1Command(uint32_t lingo, uint32_t command, int32_t transaction_id) {
    return m_link.AbortCommand(lingo, command, transaction_id);
  }

  /// Starts the device's digital audio: writes the PCM format of the known
  /// (or, for the devices that need it, default) rate to the audio reader.
  /// 0 or the reader's error.
  VelmoraError StartAudio();
  /// The iPod software version as "major.minor.revision".
  VelmoraError GetiPodSoftwareVersionString(DaxString* text);
  /// The stored protocol version of a lingo (0..15, low byte of lingo), else 0.
  uint16_t GetLingoVersion(uint32_t lingo) const;
  /// The stored option bits of a lingo (0..15, low byte of lingo), else 0.
  uint64_t GetLingoOptions(uint32_t lingo) const;
  /// Marks the authentication interrupted. 0.
  VelmoraError InterruptAuthentication();

  /// Identifies the accessory to the device (IDPS, or IdentifyDeviceLingoes
  /// for a device that refuses it) and waits for the authentication's
  /// outcome: 0; 39 without identification pool; 11 bad configuration; 17
  /// refusals (and a maximum payload below 12); 18 refused tokens without a
  /// client; 34 a token too long for the maximum payload; 38 malformed
  /// answers or a refused IdentifyToken; 92, 112, 113, 162 as the device
  /// says; 14, 121, 146 from the authentication. On the owner's thread.
  VelmoraError Identification();
  VelmoraError IdentifyInternal();
  VelmoraError IdentifyNonIDPS();
  /// IdentifyDeviceLingoes for the General lingo alone or the whole set.
  VelmoraError IdentifyDeviceLingoes(bool general_only);
  VelmoraError RequestTransportMaxPayloadSize(uint32_t* size);
  /// 11 when the device does not support lingo.
  VelmoraError GetiPodOptionsForLingo(uint32_t lingo, uint64_t* options);
  VelmoraError RequestLingoProtocolVersion(uint32_t lingo, uint16_t* version);
  /// Builds the FID tokens and sends them; 113 with *rejection filled when
  /// the device refused one.
  VelmoraError SetFIDTokenValues(VelmoraIAPIAP1Rejection* rejection);
  /// Checks the AckFIDTokenValues answer to a packet of sent tokens.
  VelmoraError ProcessAckFIDTokenValues(const DaxIAP1Cmd* answer, uint32_t sent, VelmoraIAPIAP1Rejection* rejection);
  VelmoraError EndIDPS(uint8_t status);
  /// Waits for the authentication's outcome: 0, 14 cancelled, 121 failed,
  /// 146 the authentication device was not accessible.
  VelmoraError WaitAuthenticationComplete();
  /// The certificate from the authentication component, all of its bytes.
  VelmoraError GetCertificate(DaxArray<uint8_t>* certificate);
  /// Sends certificate in RetAccessoryAuthenticationInfo sections with
  /// transaction_id, each answered before the next.
  VelmoraError SendCertificate(int32_t transaction_id, const DaxArray<uint8_t>& certificate);
  /// Whether the last identification went through IDPS.
  bool IdentifiedWithIDPS() const { return m_idps != 0; }
  /// The maximum outgoing payload identification learned (506 before).
  uint32_t MaxOutgoingPayload();
  /// Sets it, for tests of the senders that depend on it.
  void SetMaxOutgoingPayload(uint32_t size);
  /// Sets the option bits and protocol version identification learned of a
  /// lingo (0..15), for tests of the commands that depend on them.
  void SetLingoTraits(uint32_t lingo, uint64_t options, uint16_t version) {
    if (lingo >= 16) return;
    m_lingo_options[lingo] = options;
    m_lingo_versions[lingo] = version;
  }
  /// The link's bound on a device's silence in a request's answer, for
  /// tests of devices that stop answering.
  void SetAnswerSilenceBound(uint32_t ms) { m_link.SetAnswerSilenceBound(ms); }
  /// Sets the iPod software version identification learned, for tests of
  /// the handlers that depend on it.
  void SetiPodSoftwareVersion(uint8_t major, uint8_t minor, uint8_t revision) {
    m_ipod_software_version[0] = major;
    m_ipod_software_version[1] = minor;
    m_ipod_software_version[2] = revision;
  }

  /// Device information and remote UI: synchronous, on the caller's thread
  /// (never the receive thread). 0, 10 for an answer not accepted, 17 when
  /// the device refuses, 13 (where the media engine matters) while it is
  /// disabled, or the send's code.
  VelmoraError RequestIpodName(DaxString* name);
  VelmoraError RequestIpodSoftwareVersion(uint8_t version[3]);
  VelmoraError RequestiPodSerialNum(DaxString* serial);
  /// Also stored as the engine's supported notifications; a device that
  /// calls the request a bad parameter supports mask 4.
  VelmoraError GetSupportedEventNotification(uint64_t* mask);
  /// timeout_ms -1: the engine's command timeout.
  VelmoraError SetEventNotification(uint64_t mask, int32_t timeout_ms = -1);
  /// Falls back for good to the one-byte form when the device refuses the
  /// four-byte one with status 4.
  VelmoraError SetPlayStatusChangeNotification(uint32_t mask, int32_t timeout_ms = -1);
  /// Drops 0x40000, then 0x10, then 0x20000 from a mask the device refuses
  /// with status 4.
  VelmoraError SetRemoteEventNotification(uint32_t mask, int32_t timeout_ms = -1);
  /// Once authenticated, switches the device's notifications off (events
  /// to 4, play status and remote events to 0), each command waiting at
  /// most timeout_ms; once per identification: Delete then sends nothing
  /// more. For an owner that must abort the transport before Delete (the
  /// device core's close). Any thread but the link's. 0 or the first
  /// failure.
  VelmoraError SwitchNotificationsOff(int32_t timeout_ms);
  /// 0 when the device is in extended interface mode, 1 when not.
  VelmoraError RequestExtendedInterfaceMode();
  VelmoraError EnterExtendedInterfaceMode();
  VelmoraError GetUIMode(uint8_t* mode);
  /// 161 when the device cannot switch in its present mode (status 0x10).
  VelmoraError SetUIMode(uint8_t mode);
  /// Writes length, position and state of status.
  VelmoraError GetPlayStatus(DaxIAPPlayStatus* status);
  VelmoraError GetNumPlayingTracks(int32_t* count);
  VelmoraError GetCurrentPlayingTrackIndex(uint32_t* index);
  VelmoraError GetRepeat(uint8_t* value);
  VelmoraError GetShuffle(uint8_t* value);
  /// From the play-status cache, sends nothing: 0 normal, 1 slower, 2 faster.
  VelmoraError GetAudiobookSpeed(uint8_t* speed, DaxIAPResponse* unused);
  /// Types the device refuses with status 4 stay as they were; 16 when the
  /// device cannot answer the command at all.
  VelmoraError GetDBiTunesInfo(IAP1DBiTunesInfo* info);
  VelmoraError GetArtworkFormats(DaxArray<IAP1ArtworkFormat>* formats);
  /// selector must be 2 (11 otherwise); 152 for an answer not a multiple of 4.
  VelmoraError GetArtworkTimes(uint32_t selector, uint32_t track_index, uint16_t format_id, uint16_t first,
                               uint16_t count, DaxArray<uint32_t>* times);
  VelmoraError GetArtworkTimes(uint64_t uid, uint16_t format_id, uint16_t first, uint16_t count,
                               DaxArray<uint32_t>* times);
  /// Reads play status, now-playing count and index into the cache.
  VelmoraError UpdateMediaType();
  VelmoraError AbortCommand(uint32_t lingo, uint32_t command, int32_t transaction_id) {
    return AbortIAP1Command(lingo, command, transaction_id);
  }

  /// What the answer handlers read and tell: the USB product id, the
  /// one-byte notification mode, the track-change detector and the
  /// play-status cache.
  uint16_t UsbProductId() const { return m_usb_product_id; }
  /// The transport: 1 USB, 2 Bluetooth, 3 Wi-Fi, 0 unknown.
  uint32_t TransportProtocol() const { return m_transport_protocol; }
  bool OneByteNotificationMode() const { return m_one_byte_notifications != 0; }
  uint64_t SupportedEventNotifications();
  /// The track-change detector: a selection arms it, playback start marks
  /// the time; the notifications consume an arm or trigger on a position
  /// more than 2 s after the mark. Any thread.
  virtual void ArmTrackChange();
  virtual void MarkTrackChangeTime();
  /// Whether an arm was pending; clears it and the mark.
  bool ConsumeTrackChange();
  /// 1 when an arm is pending and more than 2000 ms passed since the mark
  /// (then both are cleared), else 0 and nothing changes.
  bool TriggerTrackChange();
  /// Clears arms and mark.
  void ResetTrackChange();
  /// In one-byte notification mode the device reports no positions: the
  /// cache goes to the audio reader again when the track id it derives
  /// changed; never a track event (receive thread).
  virtual VelmoraError RefreshPlayStatus();
  /// Takes record as the play status: a record that differs from the cache
  /// is stored and handed to the audio reader; force, or a new index with a
  /// non-empty list, reports the index to the owner (which may send and
  /// wait: never on the receive thread). 0.
  virtual VelmoraError UpdatePlayStatus(const DaxIAPPlayStatus& record, bool force);
  /// Stores the current track's flags (bit 1: audiobook) with the speed
  /// they imply and hands the cache to the audio reader. 0.
  VelmoraError SetTrackFlags(uint32_t flags);
  /// Hands the now-playing metapool to the audio reader. 0 or its error.
  VelmoraError WriteTrackPool(IDaxPool* pool);
  /// A copy of the play-status cache.
  DaxIAPPlayStatus PlayStatus();

  /// Link interface (IDaxIAP1LinkOwner).
  VelmoraError OnReceive(DaxIAP1Cmd* request, DaxIAP1Cmd* response) override;
  VelmoraError OnDeviceCommand(DaxIAP1Cmd* command) override;
  VelmoraError OnDeviceError(VelmoraError error) override;

  /// Database and playback commands. The asynchronous ones complete done
  /// exactly once on the receive thread (or at once on the caller's for an
  /// argument, a capability or the disabled media engine: 11, 162, 13);
  /// the blocking ones wait through factory and must not run on the
  /// receive thread.
  void ResetDBSelection(const DaxSharedRef<DaxIAPResponse>& done);
  void ResetDBSelectionHierarchy(uint8_t hierarchy, uint32_t path_length, uint32_t last_index,
                                 const DaxSharedRef<DaxIAPResponse>& done);
  /// An index above 32 bits completes with 11.
  void SelectDBRecord(uint8_t category, uint32_t path_length, uint64_t index, const DaxSharedRef<DaxIAPResponse>& done);
  void GetNumberDBRecords(uint8_t category, uint32_t* count, const DaxSharedRef<DaxIAPResponse>& done);
  /// names is sized to count before the request goes.
  void RetrieveDBRecords(uint8_t category, uint32_t start, uint32_t count, DaxArray<DaxString>* names,
                         const DaxSharedRef<DaxIAPResponse>& done);
  void GetPlaylistInfo(uint32_t index, uint8_t* out, const DaxSharedRef<DaxIAPResponse>& done);
  void PlayCurrentSelection(uint32_t index, const DaxSharedRef<DaxIAPResponse>& done);
  /// 11 with an empty now-playing list; 0 without sending for the current
  /// track while it plays or pauses.
  void SetCurrentPlayingTrack(uint32_t index, const DaxSharedRef<DaxIAPResponse>& done);
  /// Codes 10 and 11 need option bit 6 of the Extended lingo (else 162).
  void PlayControl(uint8_t code, const DaxSharedRef<DaxIAPResponse>& done);
  /// Play (play true) or Pause: codes 10/11 where the device has them,
  /// else PlayControl 1 by the play state (1: nothing to do).
  void PlayOrPause(bool play, const DaxSharedRef<DaxIAPResponse>& done);
  void SetRepeat(uint8_t mode, const DaxSharedRef<DaxIAPResponse>& done);
  void SetShuffle(uint8_t mode, const DaxSharedRef<DaxIAPResponse>& done);
  void SetAudiobookSpeed(uint8_t speed, uint8_t second, const DaxSharedRef<DaxIAPResponse>& done);
  void SetTrackPosition(uint32_t position_ms, const DaxSharedRef<DaxIAPResponse>& done);
  /// chapter is one-based; 0 reads as 1.
  void SetChapter(uint32_t chapter, const DaxSharedRef<DaxIAPResponse>& done);
  /// uid in wire order.
  void PlayPreparedUIDList(uint64_t uid, const DaxSharedRef<DaxIAPResponse>& done);
  /// uids in wire order, in sections of the maximum payload: 0, the
  /// device's refusal (17), 10, 11 for a maximum payload below 12, 12 or
  /// the link's code. Blocks.
  VelmoraError PrepareUIDList(const DaxArray<uint64_t>& uids, DaxIAPResponseFactory* factory);
  void RequestAppLaunch(const char* bundle_id, uint32_t flag, const DaxSharedRef<DaxIAPResponse>& done);
  void GetIndexedPlayingTrackInfo(uint8_t type, uint32_t index, IAP1IndexedTrackInfo* out,
                                  const DaxSharedRef<DaxIAPResponse>& done);
  /// which: 0 title, 1 artist, 2 album.
  void GetIndexedPlayingTrackName(uint32_t which, uint32_t index, DaxString* out,
                                  const DaxSharedRef<DaxIAPResponse>& done);
  /// flags: the engine's track-information flags (TrackInfoMask).
  void GetDBTrackInfo(uint32_t index, DaxArray<IAP1TrackInfo>* out, uint32_t flags,
                      const DaxSharedRef<DaxIAPResponse>& done);
  void GetDBTrackInfos(IAP1TrackInfosRequest* request, const DaxSharedRef<DaxIAPResponse>& done);
  /// mask in wire form.
  void GetUIDTrackInfo(uint64_t uid, uint32_t mask, DaxArray<IAP1TrackInfo>* out,
                       const DaxSharedRef<DaxIAPResponse>& done);
  void GetPBTrackTitles(uint32_t start, uint32_t count, DaxArray<DaxString>* titles, DaxArray<uint64_t>* uids,
                        const DaxSharedRef<DaxIAPResponse>& done);
  /// One now-playing track into (*out)[0]: one request where the device
  /// has track information, else the older commands one by one. Blocks.
  VelmoraError GetPBTrackInfo(uint32_t index, DaxArray<IAP1TrackInfo>* out, uint32_t flags, uint32_t queue,
                              DaxIAPResponseFactory* factory);
  /// Artwork: *out_id gets the request's transaction id (0xFFFFFFFF
  /// without ids); without a sink the request is only queued and done
  /// completes with 0 at once (the data reach OnNowPlayingCoverArt).
  void GetArtworkNP(uint32_t track_index, uint32_t time_offset, uint16_t format_id, DaxArray<uint8_t>* sink,
                    uint32_t* out_id, const DaxSharedRef<DaxIAPResponse>& done);
  /// selector 1 or 2 (else 11).
  void GetArtworkByIdx(uint32_t selector, uint32_t index, uint32_t time_offset, uint16_t format_id,
                       DaxArray<uint8_t>* sink, uint32_t* out_id, const DaxSharedRef<DaxIAPResponse>& done);
  void GetArtworkByUID(uint64_t uid, uint32_t time_offset, uint16_t format_id, DaxArray<uint8_t>* sink,
                       uint32_t* out_id, const DaxSharedRef<DaxIAPResponse>& done);
  /// The iAP1 track-information mask of engine flags (bit 0 always; flags
  /// 0-14 to bits 1-15, 15 to 17, 16 to 19, 17 to 20, 18 to 25).
  static uint32_t TrackInfoMask(uint32_t flags);
  /// Whether the device answers the track-information commands.
  bool TrackInfoCapable() const;

  /// Accessory services. Device commands on the control thread; the
  /// accessory's operations on the caller's (they block until answered).
  /// Acknowledges the device's session open: deny 0 accepts, 1 refuses.
  VelmoraError AckEAPSession(bool deny, uint16_t session_id, uint32_t transaction_id);
  /// AccessoryDataTransfer in chunks of the maximum payload less 6: 0; 10
  /// nothing or an unknown answer; 11 a maximum payload of 6 or less; 30,
  /// 113, 118 as the device refuses; 12 or the link's code.
  VelmoraError SendEAPData(uint16_t session_id, const uint8_t* bytes, size_t size);
  /// value: Bluetooth address (6 bytes) and connected profiles (8 bytes).
  VelmoraError OnBluetoothConnectionStatus(const uint8_t* value);
  VelmoraError BluetoothComponentInformation(uint32_t count, const VelmoraIAPBluetoothComponentStatus* entries);
  VelmoraError StartBluetoothConnectionUpdates();
  VelmoraError StopBluetoothConnectionUpdates();
  /// Sends NMEA sentences the device asked for: 0; 85 while location data
  /// is off; 11 a sentence not asked for or too long; 10, 17 or the link's.
  VelmoraError SendLocationInformation(uint32_t count, const uint8_t* const* sentences, const uint32_t* lengths);
  /// START again for a location client registered late.
  VelmoraError TriggerLocCallback();
  VelmoraError SetAvailableCurrent(uint16_t milliamperes);
  VelmoraError SetInternalBatteryChargingState(uint8_t state);
  VelmoraError PowerSourceUpdate(const VelmoraIAPPowerSourceUpdate& update);
  /// The power update after identification, on USB when the pool offers
  /// power: SetAvailableCurrent, then SetInternalBatteryChargingState. 0
  /// without commands otherwise; 163 when the device does not honour it.
  VelmoraError InitialPowerSourceUpdate();
  /// The location state, for the owner and tests: data on, power flag and
  /// sentence mask.
  void LocationState(bool* data_on, bool* power, uint32_t* mask);

  /// Digital Audio handlers (control thread).
  VelmoraError OnGetAccessorySampleRateCaps(DaxIAP1Cmd* command);
  VelmoraError OnTrackNewAudioAttributes(DaxIAP1Cmd* command);

  /// What Create derived, for the owner and its tests.
  uint32_t CommandTimeout() const { return m_command_timeout; }
  uint32_t CommandRetryCount() const { return m_command_retry_count; }
  uint32_t ReceiveBlockSize() const { return m_link.ReceiveBlockSize(); }
  /// The largest length field the link takes from the device.
  uint32_t LargestIncomingLength() const { return m_link.LargestLength(); }
  bool TransactionIdsOn() const { return m_link.TransactionIdsOn(); }
  bool FullAuthenticationRequired() const { return m_full_authentication_required != 0; }
  bool MediaEngineDisabled() const { return m_media_engine_disabled != 0; }
  uint32_t SampleRate();
  /// The authentication flag word.
  uint32_t AuthFlags();

 protected:
  /// Handler entries of the device's commands (control thread).
  VelmoraError OnGetAccessoryAuthenticationInfo(DaxIAP1Cmd* command);
  VelmoraError OnGetAccessoryAuthenticationSignature(DaxIAP1Cmd* command);
  VelmoraError OnAckAccessoryAuthenticationStatus(DaxIAP1Cmd* command);
  VelmoraError OnGetAccessoryInfo(DaxIAP1Cmd* command);
  VelmoraError OnOpenDataSessionForProtocol(DaxIAP1Cmd* command);
  VelmoraError OnCloseDataSession(DaxIAP1Cmd* command);
  VelmoraError OniPodDataTransfer(DaxIAP1Cmd* command);
  VelmoraError OnSetAccessoryStatusNotification(DaxIAP1Cmd* command);
  VelmoraError OniPodNotification(DaxIAP1Cmd* command);
  VelmoraError OnRemoteEventNotification(DaxIAP1Cmd* command);
  VelmoraError OnPlayStatusChangeNotification(DaxIAP1Cmd* command);
  VelmoraError OnGetAccessoryCaps(DaxIAP1Cmd* command);
  VelmoraError OnGetAccessoryControl(DaxIAP1Cmd* command);
  VelmoraError OnSetAccessoryControl(DaxIAP1Cmd* command);
  VelmoraError OnSetAccessoryData(DaxIAP1Cmd* command);

 private:
  /// Sends a query and keeps the answer in *answer: 0 or the send's code
  /// (logged as "<name>: error sending command", 30 not for quiet).
  VelmoraError Query(const char* name, DaxIAP1Cmd** answer, uint32_t lingo, uint32_t command, int32_t expected,
                     uint32_t queue, const uint8_t* payload, uint32_t length, bool quiet_when_gone = false,
                     int32_t timeout_ms = -1);
  /// The "unknown response received from device" line and 10.
  VelmoraError NotAccepted(const char* name);
  /// An acknowledgement of command: print_ack_error and 17; anything else:
  /// NotAccepted.
  VelmoraError Refused(const char* name, const DaxIAP1Cmd* answer, uint32_t command);
  VelmoraError ArtworkTimes(const uint8_t* payload, uint32_t length, DaxArray<uint32_t>* times);
  /// Identification helpers.
  VelmoraError StartIDPS();
  VelmoraError CheckDevicePayload(const char* flow, uint32_t size);
  VelmoraError StoreMaxPayload(uint32_t size);
  VelmoraError WalkLingoOptions();
  VelmoraError RequestVersionsOfLingoes(bool only_without_options);
  VelmoraError SendFIDTokens(const DaxArray<uint8_t>& tokens, uint32_t count, VelmoraIAPIAP1Rejection* rejection);
  VelmoraError AddToken(DaxArray<uint8_t>* tokens, uint32_t* count, uint8_t subtype, const uint8_t* body,
                        uint32_t length);
  VelmoraError AddStringToken(DaxArray<uint8_t>* tokens, uint32_t* count, uint8_t subtype, const uint8_t* head,
                              uint32_t head_length, const DaxString& text);
  VelmoraError TokenIdentify(DaxArray<uint8_t>* tokens, uint32_t* count);
  VelmoraError TokenAccessoryCaps(DaxArray<uint8_t>* tokens, uint32_t* count);
  VelmoraError TokenAccessoryInfo(DaxArray<uint8_t>* tokens, uint32_t* count);
  VelmoraError TokenPreferences(DaxArray<uint8_t>* tokens, uint32_t* count);
  VelmoraError TokenEAProtocols(DaxArray<uint8_t>* tokens, uint32_t* count);
  VelmoraError TokenBundleSeed(DaxArray<uint8_t>* tokens, uint32_t* count);
  VelmoraError TokenEAMetadata(DaxArray<uint8_t>* tokens, uint32_t* count);
  VelmoraError TokenSampleRates(DaxArray<uint8_t>* tokens, uint32_t* count);
  VelmoraError TokenVideoDelay(DaxArray<uint8_t>* tokens, uint32_t* count);
  /// The accessory's identity texts and versions: the pool's, else the
  /// options object's.
  void IdentityText(const char* key, const char* option, DaxString* text);
  void AccessoryName(DaxString* name);
  /// 0 with three numbers, 11 when the key holds another count, 118 none.
  VelmoraError IdentityVersion(const char* key, const char* option, uint8_t version[3]);
  bool OnUsb() const { return m_transport_protocol == 1; }
  /// The authentication signal.
  void SetAuthFlags(uint32_t flags);
  /// Waits until a flag of mask is set: the flags then.
  uint32_t WaitAuthFlags(uint32_t mask);
  /// The challenge thread.
  static int32_t ThreadAuthenticationChallengeEntry(void* self);
  void ThreadAuthenticationChallenge();
  void JoinChallengeThread();
  /// Switches the device's notifications off after authentication, unless
  /// they were already: 0 or the first failure (each is logged).
  VelmoraError NotificationsOff(int32_t timeout_ms);
  /// Writes the PCM format of rate to the audio reader.
  VelmoraError WritePcmFormat(uint32_t rate);
  /// The pool's value of key when present.
  bool PoolValue(const char* key, uint32_t* value);
  void DeriveTraits(const DaxIAPOpenParameters& params);
  /// Play-status cache helpers (DaxIAP1Notifications).
  friend class IAP1PlayStatusEdit;
  /// Stores record (track id derived) under the held cache mutex: whether
  /// it changed the cache; *old_index the cache's index before.
  bool StorePlayStatusLocked(DaxIAPPlayStatus* record, int32_t* old_index);
  /// Hands the newest stored record to the audio reader unless it has it.
  void HandPlayStatusToReader();
  /// The owner's index report and the count it leaves.
  void ReportTrackIndex(const DaxIAPPlayStatus& record);
  /// Play speed of the flags in record (audiobook speed or 1000).
  static uint16_t EffectiveSpeed(const DaxIAPPlayStatus& record);
  /// Position detection of item 4.
  bool DetectPositionChange(uint32_t position_ms, bool* detected);
  uint32_t SoftwareVersionNumber() const;
  /// Database helpers (DaxIAP1Database).
  bool MediaEngineOff(const char* operation, const DaxSharedRef<DaxIAPResponse>& done);
  void SendWithResponse(const char* operation, const char* class_name, DaxIAP1Response* response, uint32_t lingo,
                        uint32_t command, int32_t expected, uint32_t queue, int32_t timeout_ms, const uint8_t* payload,
                        uint32_t length, const DaxSharedRef<DaxIAPResponse>& done, int32_t transaction_id = -1);
  void SendArtworkRequest(const char* operation, const char* class_name, DaxIAP1Response* response, bool with_sink,
                          uint32_t command, const uint8_t* body, uint32_t length, uint32_t queue, uint32_t* out_id,
                          const DaxSharedRef<DaxIAPResponse>& done);
  VelmoraError WaitForOne(const char* failure_line, DaxIAPResponseFactory* factory,
                          DaxSharedRef<DaxIAPCommandResponse>* wait);
  uint8_t RepeatShuffleOption(uint32_t bit);
  /// Accessory-service helpers (DaxIAP1Accessory).
  VelmoraError PostAccessoryAck(uint32_t lingo, uint8_t status, uint8_t acked, int32_t transaction_id,
                                uint32_t queue = 2);
  /// The address of Bluetooth component index: 0; 118 none known (not on
  /// Bluetooth); or the adapter's error.
  VelmoraError ComponentAddress(uint32_t index, uint8_t address[6]);
  bool ComponentIsBluetooth(uint32_t index);
  /// Sends a power command and reads its acknowledgement.
  VelmoraError SendPowerCommand(const char* name, uint32_t command, const uint8_t* payload, uint32_t length);
  void TakePool(IDaxPool* pool);
  static VelmoraError CreateMutex(pthread_mutex_t* mutex, int32_t* status);
  static void DestroyMutex(pthread_mutex_t* mutex, int32_t* status);

  volatile int32_t m_delete_count;
  DaxIAPComponents* m_components;
  DaxIAP1Link m_link;
  IDaxIAP1Owner* m_owner;
  IDaxOptions* m_options;
  int32_t m_command_state;  ///< -1 after construction, Create and Delete
  IDaxPool* m_identification_pool;
  IDaxIAPIdentificationResult* m_identification_result;
  uint8_t m_ipod_software_version[3];
  uint16_t m_lingo_versions[16];
  uint64_t m_lingo_options[16];
  pthread_mutex_t m_resource_a;
  int32_t m_resource_a_status;
  uint32_t m_max_outgoing_payload;
  uint32_t m_sample_rate;
  uint64_t m_supported_event_notifications;
  uint8_t m_one_byte_notifications;  ///< set once, kept for the engine's life
  volatile int32_t m_notifications_off;  ///< atomic: the offs were sent since the identification
  /// The challenge thread, its request's id and challenge. The thread
  /// object is started and joined under m_challenge_mutex.
  DaxThread m_challenge_thread;
  pthread_mutex_t m_challenge_mutex;
  int32_t m_challenge_mutex_status;
  int32_t m_challenge_tid;
  DaxArray<uint8_t> m_challenge;
  /// Threads inside Identification: Delete waits for them to leave before
  /// the resources they wait on go.
  volatile int32_t m_identifying;
  uint8_t m_idps;  ///< the last identification used IDPS
  DaxIAPPlayStatus m_play_status;
  int32_t m_audio_start_count;
  uint16_t m_usb_vendor_id;
  uint16_t m_usb_product_id;
  uint8_t m_full_authentication_required;
  uint8_t m_media_engine_disabled;
  uint8_t m_default_sample_rate_device;
  uint32_t m_transport_protocol;
  uint32_t m_command_timeout;
  uint32_t m_command_retry_count;
  pthread_mutex_t m_auth_mutex;
  int32_t m_auth_mutex_status;
  DaxMonotonicCondition m_auth_condition;
  uint32_t m_auth_flags;
  pthread_mutex_t m_change_mutex;
  int32_t m_change_mutex_status;
  uint32_t m_change_armed;
  uint32_t m_change_consumed;
  struct timespec m_change_mark;  ///< {0, 0}: no time marked
  pthread_mutex_t m_play_status_mutex;
  int32_t m_play_status_mutex_status;
  uint64_t m_play_status_stored;  ///< records stored in the cache so far
  pthread_mutex_t m_play_status_handoff_mutex;
  int32_t m_play_status_handoff_status;
  uint64_t m_play_status_handed;  ///< the store count the audio reader has
  pthread_mutex_t m_resource_b;
  int32_t m_resource_b_status;
  uint32_t m_location_data_on;
  uint32_t m_location_type1;
  uint32_t m_location_mask;
  uint32_t m_location_power;
  int32_t m_location_missing;
  DaxArray<uint8_t> m_location_buffer;
  IDaxIAPLocationInfo* m_location_client;
  IDaxIAPBluetoothUpdates* m_bluetooth_client;
};

#endif  // DAX_IAP1_H

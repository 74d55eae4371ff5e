#ifndef DAX_IAP2_H
#define DAX_IAP2_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxIAP2Interfaces.h"
#include "DaxIAP2Link.h"
#include "DaxIAP2Message.h"
#include "DaxIAP2Packet.h"
#include "DaxIAPIdentificationResult.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPOpenParameters.h"
#include "base/DaxIAPPlayStatus.h"
#include "DaxIAPSharedRef.h"
#include "DaxIAPResponseUtils.h"
#include "DaxMap.h"
#include "DaxSignal.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"

class DaxIAPAudioReader;
class DaxIAPTransport;
class IDaxAppleAuth;
struct VelmoraIAPMediaItemView;
struct VelmoraIAPMediaPlaylistView;

/// What the device object hands the engine for its port: the transport,
/// the audio reader and the authentication provider (none owned).
struct DaxIAP2TransportRecord {
  DaxIAPTransport* transport;
  DaxIAPAudioReader* audio_reader;
  IDaxAppleAuth* auth;
};

/// The iAP2 protocol engine of one connected Apple device. It owns the
/// link, computes the link's parameters and sessions from the
/// identification pool, reassembles control messages that span packets and
/// dispatches them by message id, answers identification and
/// authentication, and lets the device object wait for their outcome.
///
/// Threads: Create, the waits and Delete run on the device object's
/// thread; OnPacket and every message handler on the link's control thread,
/// one message at a time (the reassembly buffer is used only there); the
/// senders on their callers' threads. m_feature_mutex guards the callback
/// holders and the feature state (the call-control, call-state,
/// list-update, device-UUID and EA-status flags); the start-up and
/// device-name signals have their own mutexes and are never held while the
/// feature mutex is taken.
class DaxIAP2 : public IDaxIAP2LinkListener {
 public:
  /// Start-up signal bits.
  static constexpr uint32_t kAuthenticated = 0x1;
  static constexpr uint32_t kIdentified = 0x2;
  static constexpr uint32_t kFailed = 0x8;
  /// Start-up failures of the engine's own.
  static constexpr VelmoraError kIdentificationGivenUp = 113;
  static constexpr VelmoraError kAuthenticationFailed = 121;
  static constexpr VelmoraError kAuthUnavailable = 146;
  /// A command whose payload the device's packets cannot carry.
  static constexpr VelmoraError kPayloadTooBig = 34;
  /// What a user identification-result handler answers to repeat the same
  /// identification, or to have the engine's own repair run.
  static constexpr VelmoraError kRepeatIdentification = 40;
  static constexpr VelmoraError kRunInternalRepair = 149;
  /// A feature sender called while the device has not started its flow.
  static constexpr VelmoraError kFlowNotStarted = 85;

  DaxIAP2();
  /// Delete, then frees what is left.
  virtual ~DaxIAP2();
  DaxIAP2(const DaxIAP2&) = delete;
  DaxIAP2& operator=(const DaxIAP2&) = delete;

  /// Brings the link up over transport.transport with parameters and
  /// sessions computed from open's identification pool and the transport's
  /// protocol; returns once the device accepted the link or the link
  /// failed. 0; 11 without identification pool; 12 when a lock or memory
  /// cannot be had or the engine is created already (13 for the feature
  /// lock); else the link's result. options and listener are not owned and
  /// must outlive Delete; open's callback holders are kept as plain
  /// pointers (open keeps them alive).
  VelmoraError Create(const DaxIAPOpenParameters* open, const DaxIAP2TransportRecord& transport,
                      IDaxOptions* options, IDaxIAP2DeviceListener* listener);
  /// Stops the link (its threads are joined: abort the transport first)
  /// and releases everything Create took. The first call after Create acts;
  /// later ones only log. Always 0.
  VelmoraError Delete();

  /// Waits (without time limit: a link failure ends it) until the device
  /// accepted the identification: 0, the first recorded failure, or 14
  /// for a broken signal.
  VelmoraError WaitIdentification();
  /// Waits until authentication succeeded and identification was accepted:
  /// 0, the first recorded failure, or 14.
  VelmoraError WaitAuthentication();
  /// Waits at most one second for the device's name when the
  /// identification asked for it; always 0.
  VelmoraError WaitDeviceName();
  /// Over USB with power providing configured: tells the device the current
  /// it may draw (the sender's result); else 0.
  VelmoraError InitialPowerSourceUpdate();

  // IDaxIAP2LinkListener (the link's control thread; OnLinkError on the
  // thread that failed).
  VelmoraError OnPacket(DaxIAP2Packet* packet) override;
  void OnLinkError(VelmoraError error) override;
  /// Reassembles and dispatches one control-session packet: 0 or the
  /// handler's result; the decode error (bytes dropped); 12 when the
  /// reassembly buffer cannot grow.
  VelmoraError OnControl(DaxIAP2Packet* packet);

  /// Encodes message and sends it on the control session; synchronous
  /// waits until the device acknowledged it or the link failed. 12 when
  /// encoding fails; else the link's result. Any thread.
  VelmoraError SendControlMessage(const DaxIAP2Message& message, size_t dump_offset, bool synchronous);
  /// The same, never waiting.
  VelmoraError SendControlMessageAsync(const DaxIAP2Message& message, size_t dump_offset);

  /// The negotiated file-transfer session's version (0: none); returns 0.
  VelmoraError GetFileTransferSessionVersion(uint8_t* version);
  /// The device's link values.
  uint16_t GetPeerMaxPacketLength();
  uint16_t GetPeerRetransmissionTimeout();
  uint16_t GetPeerCumulativeAckTimeout();
  uint8_t GetPeerMaxRetransmissions();
  /// The transport protocol read at the start: 0 unknown, 1 USB, 2
  /// Bluetooth, 3 Wi-Fi.
  uint32_t TransportProtocol() const { return m_protocol; }
  /// Whether the identification announced the device-UUID notification.
  uint8_t IsDeviceUUIDExpected();

  // The file-transfer table (control thread only): transfers by their
  // 8-bit identifier.
  /// Puts transfer in the table under id, in place of one held there: 0,
  /// or 12 when no entry can be had.
  VelmoraError AddFileTransfer(uint8_t id, const DaxSharedRef<DaxIAP2FileTransfer>& transfer);
  /// 1 when a new transfer may take id: none holds it, or its transfer was
  /// set up by the device and waits for its owner; else 0 (logged).
  uint8_t IsValidFileTransferID(uint8_t id);
  /// 1 when the transfer under id is cover art, else 0.
  uint8_t IsCoverArtTransfer(uint8_t id);
  /// The transfer under id: 0, or 118 when the table holds none.
  VelmoraError FindFileTransfer(uint8_t id, DaxSharedRef<DaxIAP2FileTransfer>* transfer);
  /// Queues a transfer the device has not named yet (a playlist's content,
  /// matched by uid and name when its setup arrives): 0, or 12.
  VelmoraError QueueFileTransfer(const DaxSharedRef<DaxIAP2FileTransfer>& transfer);
  /// Number of transfers queued without identifier.
  uint32_t QueuedFileTransfers() const { return m_unnamed_transfers.length(); }

  /// One datagram of the file-transfer session (at least 2 bytes): finds
  /// or creates its transfer, lets it process the datagram, matches a
  /// device's set-up to a queued request and hands a finished transfer to
  /// its consumer by file type. 0 while it goes on or once it ended (the
  /// transfer leaves the table but for the last cover art), 118 for a
  /// datagram other than a set-up without transfer, 12, 11 for a finished
  /// transfer of no type, else the transfer's error (it is dropped).
  VelmoraError OnFileTransfer(const uint8_t* datagram, size_t length);
  /// A contained-items transfer (file type 4) finished or was cancelled:
  /// 11 for an identifier below 127, else 1 while no update waits for it.
  VelmoraError OnPlaylistTransferComplete(uint8_t transfer_id, DaxIAP2FileTransfer* transfer);
  /// A playlist-content transfer (file type 7) finished: 1 while no update
  /// waits for it.
  VelmoraError OnPlaylistContentTransferComplete(DaxIAP2FileTransfer* transfer);
  /// Hands the complete part of a held-back update to the listener (the
  /// split option): the listener's result, or 12.
  VelmoraError SplitMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>& update, bool with_waiting);
  /// Number of updates held back (control thread only).
  uint32_t HeldBackLibraryUpdates() const { return m_pending_updates.length(); }
  /// An app icon's transfer (file type 8) finished: 11 for an identifier
  /// up to 126; 1 when no icon waits for it; else the first icon waiting
  /// for it goes to the app-discovery client with the file when the
  /// transfer names the icon's bundle id (without it otherwise) and leaves
  /// the pending list: 0, or the store's error (the icon keeps waiting).
  VelmoraError OnAppIconTransferComplete(uint8_t transfer_id, DaxIAP2FileTransfer* transfer);
  /// Icons waiting for their transfer (control thread only).
  uint32_t PendingAppIcons() const { return m_pending_icons.length(); }

  // Media items and playlists (control thread; the decoded texts point
  // into the group's or data's bytes or into texts, so callers copy a
  // record before those are released).
  /// Decodes a MediaItem group into item, which the caller initialised;
  /// its texts are read through texts (which must outlive item's use).
  /// parameter_mask null: library mode (every accepted parameter present,
  /// lines to the media-library logger); else now-playing mode (numbers
  /// and texts present when not 0 or empty, the mask set to bit id mod 64
  /// of every accepted parameter). artwork_transfer_id is set to -1, or to
  /// the cover-art transfer the item announced, which is then armed in the
  /// file-transfer table. 0; 12, 13 (a table entry not waiting for its
  /// owner) or Init_Coverart's error from arming; 12 too when a text
  /// cannot be copied.
  VelmoraError OnMediaItem(const DaxIAP2Message::Group& group, DaxIAP2Texts* texts, VelmoraIAPMediaItemView* item,
                           int32_t* artwork_transfer_id, uint64_t* parameter_mask);
  /// Decodes the MediaPlaylist group in data into playlist (not cleared
  /// first), its name read through texts; contained_items_transfer_id is
  /// written only for an accepted parameter 5. 0, 38 for a group that
  /// cannot be decoded, or 12 when the name cannot be copied.
  VelmoraError OnMediaPlaylist(const uint8_t* data, size_t length, DaxIAP2Texts* texts,
                               VelmoraIAPMediaPlaylistView* playlist, int32_t* contained_items_transfer_id);

  /// Asks the device for now-playing updates (0x5000) with the item,
  /// playback and, on file-transfer version 2, queue-item attributes; the
  /// queue-list transfer is left out on version 2 unless asked for. Never
  /// waits: 0, 12, or the link's result.
  VelmoraError StartNowPlayingUpdates(bool with_queue_list);
  /// Ends them (0x5002) without waiting: 0 or the link's result.
  VelmoraError StopNowPlayingUpdates();
  /// 0 when the device said the elapsed time may be set, else 1. Any
  /// thread: the control thread publishes the value.
  uint8_t CanSeek();
  /// Hands pool to the tracks through the audio reader: its result, 13
  /// without reader.
  VelmoraError WritePool(IDaxPool* pool);
  /// The current now-playing item and play status (control thread only).
  const VelmoraIAPMediaItem& NowPlayingItem() const { return m_np_item; }
  const DaxIAPPlayStatus& PlayStatus() const { return m_play_status; }
  /// Applies a PlaybackAttributes group to the play status: the listener
  /// hears what changed, the audio reader a changed record. 0, or the
  /// error of arming the queue transfer (nothing applied then).
  VelmoraError OnPlaybackAttributes(const DaxIAP2Message::Group& group, uint8_t item_changed);

  /// Sends NowPlaying information (0x5003): 11 with neither value; 163 for
  /// an elapsed time until the device reports that it may be set.
  VelmoraError SetNowPlayingInformation(int32_t elapsed_ms, bool has_elapsed, int32_t queue_index,
                                        bool has_queue_index);
  /// Sends IdentificationInformationUpdate (0x1D06) without waiting; a
  /// null text goes out as the empty text. 0, 12, or the link's result.
  VelmoraError IdentificationInformationUpdate(const char* name, const char* model_identifier,
                                               const char* manufacturer, const char* serial_number,
                                               const char* firmware_version, const char* hardware_version,
                                               const char* current_language);

  // Identification builders, each appending its parameters to the
  // IdentificationInformation being built (control thread): 0; 11 for a
  // missing required setting; 12 without memory.
  /// Name, model, manufacturer, serial number, firmware and hardware
  /// versions (0 to 5) from the pool, else the options' defaults (the
  /// name over Bluetooth from the adapter first); ProductPlanUUID (34)
  /// with CarPlay. 11 for a version list that is not three numbers.
  VelmoraError Identify_Identity(DaxIAP2Message& message);
  /// MessagesSentByAccessory (6) from IAP_SEND_MSGS without the ids the
  /// transport, the Bluetooth components, the EA exclusion or the control
  /// session rule out.
  VelmoraError Identify_SentMessages(DaxIAP2Message& message);
  /// MessagesReceivedFromDevice (7) from IAP_RECV_MSGS, the same way.
  VelmoraError Identify_ReceiveMessages(DaxIAP2Message& message);
  /// Power capability (8) and current drawn (9, always 0).
  VelmoraError Identify_Power(DaxIAP2Message& message);
  /// One SupportedExternalAccessoryProtocol group (10) per configured
  /// protocol, none with the EA exclusion; 11 for a protocol without
  /// match action or name.
  VelmoraError Identify_EAP(DaxIAP2Message& message);
  /// AppMatchTeamID (11) when configured.
  VelmoraError Identify_AppMatchTeamID(DaxIAP2Message& message);
  /// CurrentLanguage (12, required: else 11) and each SupportedLanguage (13).
  VelmoraError Identify_Language(DaxIAP2Message& message);

  // Component builders (control thread), in the order identification
  // calls them; the same results, or a transport error.
  /// USB device (15) or host (16), Bluetooth (17) and wireless CarPlay (24)
  /// transport components, one per configured transport.
  VelmoraError Identify_Transports(DaxIAP2Message& message);
  /// iAP2 (18), USB host (23) and Bluetooth (29) HID components; tells the
  /// listener kind 0 first, then the kind of each component written.
  VelmoraError Identify_HID(DaxIAP2Message& message);
  /// The location component (22) with its capabilities; 11 for more than one.
  VelmoraError Identify_LocationInformation(DaxIAP2Message& message);
  /// Vehicle information (20) and status (21) components.
  VelmoraError Identify_VehicleStatus(DaxIAP2Message& message);
  /// Route-guidance display components (30) with their configured limits.
  VelmoraError Identify_RouteGuidance(DaxIAP2Message& message);

  /// Answers StartIdentification (and retries after a rejection): builds
  /// IdentificationInformation (0x1D01) from the pool and sends it, waiting
  /// for the acknowledgement. 0; 13 without pool or transport protocol; a
  /// builder's or the send's error, recorded as the start-up failure.
  VelmoraError OnStartIdentification();
  /// Gives the identification up: sends CancelIdentification (0x1D05),
  /// records 113 and returns code (the send's error when code is 0).
  VelmoraError OnIdentificationRejected(VelmoraError code);

  /// Asks the device for power updates (0xAE00) with an empty parameter
  /// per attribute whose presence flag is set in request; waits for the
  /// acknowledgement. 0, 12, or the link's result.
  VelmoraError StartPowerUpdates(const VelmoraIAPPowerUpdate& request);
  /// Ends the power updates (0xAE02), waiting only when synchronous.
  VelmoraError StopPowerUpdates(bool synchronous);
  /// Waits until the device has acknowledged what was sent so far, at
  /// most timeout_ms (the stops a close posts before the transport goes).
  VelmoraError WaitUntilAcknowledged(uint32_t timeout_ms) { return m_link.WaitUntilAcknowledged(timeout_ms); }
  /// The longest the device takes to acknowledge a packet that needs up to
  /// resends retransmissions: the device's retransmission time-out for the
  /// send and each resend, the resends capped at its maximum. 0 before
  /// the link is synchronised.
  uint32_t AcknowledgementBoundMs(uint32_t resends);
  /// Tells the device the power the accessory provides (0xAE03); waits
  /// for the acknowledgement. 0, 12, or the link's result.
  VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate& update);

  /// Asks for Bluetooth connection updates (0x4E03) of every Bluetooth
  /// component with a MAC address (or of every one over Bluetooth); 0 and
  /// nothing sent without any. Waits for the acknowledgement.
  VelmoraError StartBluetoothConnectionUpdates();
  /// Ends them (0x4E05), waiting only when synchronous.
  VelmoraError StopBluetoothConnectionUpdates(bool synchronous);
  /// Tells the device the status of the accessory's Bluetooth components
  /// (0x4E01): one group {identifier, enabled} per entry, in order; none
  /// for an empty list. Waits for the acknowledgement. 11 and nothing sent
  /// when an entry names no Bluetooth component of the identification, or
  /// one without an address on a connection that is not Bluetooth; 12.
  VelmoraError BluetoothComponentInformation(uint32_t count, const VelmoraIAPBluetoothComponentStatus* entries);
  /// Starts / stops the device's USB audio (0xDA00 / 0xDA02): response
  /// hears the link's completion, or at once the error of a refused send.
  void StartUSBDeviceModeAudio(const DaxSharedRef<DaxIAPResponse>& response);
  void StopUSBDeviceModeAudio(const DaxSharedRef<DaxIAPResponse>& response);
  /// Hands the audio reader 16-bit stereo PCM at rate: its result, 13 without reader.
  VelmoraError SetUSBDeviceModeAudioFormat(uint32_t rate);
  // Commands (any thread): 0 when sent, the link's error, 12 when the
  // message cannot be built. Texts go with their NUL, a null text as an
  // empty parameter; synchronous sends wait for the device's
  // acknowledgement.
  /// 0x4C00 / 0x4C02, not waiting.
  VelmoraError StartMediaLibraryInformation();
  VelmoraError StopMediaLibraryInformation();
  /// 0x4C03, waiting: the library, its last revision (omitted when null),
  /// the item and playlist properties, the empty progress, hiding and
  /// play-all requests, and the content properties when there are any.
  VelmoraError StartMediaLibraryUpdates(const char* library_uid, const char* last_revision,
                                        const DaxIAP2Message::Group& item_properties,
                                        const DaxIAP2Message::Group& playlist_properties,
                                        const DaxIAP2Message::Group& content_properties);
  /// 0x4C05.
  VelmoraError StopMediaLibraryUpdates(const char* library_uid, bool synchronous);
  /// 0x4C06, not waiting.
  VelmoraError PlayMediaLibraryCurrentSelection(const char* library_uid);
  /// 0x4C09, waiting: all songs as an empty parameter 1, a radio station
  /// when not 0.
  VelmoraError PlayMediaLibrarySpecial(const char* library_uid, uint8_t all_songs, uint64_t radio_station_id);
  /// 0x4C08, waiting: the start index when not 0xFFFFFFFF, the start item
  /// when not 0.
  VelmoraError PlayMediaLibraryCollection(const char* library_uid, uint64_t collection_id, uint8_t type,
                                          uint32_t start_index, uint64_t start_item_id);
  /// One track address: kinds 2 and 3 play one item (0x4C07), 4, 5 and 7
  /// a collection (0x4C08); kind 0 answers 11, the others send nothing.
  VelmoraError PlayTrack(uint64_t id, uint32_t kind, const char* library_uid, uint8_t type, uint32_t index,
                         uint64_t item_id);
  /// 0x4C07 with count 8-byte identifiers (already big-endian): 34 when
  /// the device's maximum packet length cannot carry them.
  VelmoraError PlayTracks(uint32_t start_index, const uint8_t* identifiers, uint32_t count, const char* library_uid);
  /// 0x6800 / 0x6803, not waiting; country_code: the low byte says
  /// whether one is present, the high byte is it.
  VelmoraError StartHID(uint16_t component_id, uint16_t vendor_id, uint16_t product_id, uint16_t country_code,
                        const uint8_t* descriptor, size_t descriptor_size);
  VelmoraError StopHID(uint16_t component_id);

  /// Asks the device to launch an app (0xEA02) without waiting; a null
  /// bundle id goes out as an empty parameter.
  VelmoraError RequestAppLaunch(const char* bundle_id, uint8_t launch_alert);

  /// The data of an External Accessory session (its 2-byte id first): 11
  /// when shorter than the id, 12, 17 without listener, else the
  /// listener's result.
  VelmoraError OnEAPacket(const uint8_t* payload, size_t length);
  /// Tells the device the accessory accepted (0) or removed (1) a session
  /// (0xEA03, not waiting); without 0xEA03 declared nothing is sent and
  /// the result is 0 for an acceptance, 163 for a removal.
  VelmoraError StatusExternalAccesoryProtocolSession(uint16_t session_id, uint8_t status);
  /// Sends bytes on a session, cut to the device's packet size; a
  /// synchronous send returns once the last piece is acknowledged.
  VelmoraError SendEAPData(uint16_t session_id, const uint8_t* data, size_t bytes, bool synchronous);

  /// Sends AccessoryHIDReport (0x6802) asynchronously: 0, 12, or the link's result.
  VelmoraError AccessoryHIDReport(uint16_t component_id, const uint8_t* report, size_t length);

  /// Sends the sentences as LocationInformation (0xFFFB), each one
  /// parameter, holding the feature mutex until the acknowledgement: 0; 85
  /// while the device has not started location; 11 for a sentence under 6
  /// bytes or of a type the device did not ask for (nothing sent); 12; the
  /// link's result.
  VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation& location);
  /// Repeats the start to the location client while the flow is active
  /// (its result); else 0 and no call.
  VelmoraError TriggerLocCallback();
  /// Sends the present values as VehicleStatusUpdate (0xA101), holding
  /// the feature mutex until the acknowledgement: 0; 85 while reporting
  /// was not started; 11 for a value the device did not ask for (nothing
  /// sent); 12; the link's result.
  VelmoraError SendVehicleStatus(const VelmoraIAPVehicleStatus& status);
  /// Repeats the start to the vehicle-status client while reporting is
  /// active (its result, 12 without memory); else 0 and no call.
  VelmoraError TriggerVehicleCallback();

  /// Subscribes to call-state updates (0x4154): ids 0 to 4 and 8 to 10,
  /// with 6, 7, 11 and 12 for bits 0 to 3 of attributes; waits for the
  /// acknowledgement. 0, 12, or the link's result.
  VelmoraError StartCallStateUpdates(uint32_t attributes);
  /// Ends them (0x4156), waiting only when synchronous.
  VelmoraError StopCallStateUpdates(bool synchronous);
  /// Subscribes to communications updates (0x4157) with an empty parameter
  /// per presence flag set in request; waits for the acknowledgement.
  VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateView& request);
  /// Ends them (0x4159), waiting only when synchronous.
  VelmoraError StopCommunicationsUpdates(bool synchronous);

  // Call actions (0x415A to 0x4161), each waiting for the acknowledgement:
  // 0; 163 when identification did not declare the message (SendDTMF
  // also with the legacy call-state layout); the codec's or the link's
  // error. Numbers go out as their low byte; null texts are left out.
  VelmoraError InitiateCall(uint32_t type, const char* destination_id, uint32_t service,
                            const char* address_book_id);
  VelmoraError AcceptCall(uint32_t accept_action, const char* call_uuid);
  VelmoraError EndCall(uint32_t end_action, const char* call_uuid);
  VelmoraError SwapCalls();
  VelmoraError MergeCalls();
  VelmoraError HoldStatusUpdate(uint32_t hold_status, const char* call_uuid);
  VelmoraError MuteStatusUpdate(uint32_t mute_status);
  VelmoraError SendDTMF(uint32_t tone, const char* call_uuid);

  /// Subscribes to the recents and favorites lists (0x4170) with the
  /// properties the request's templates name; waits for the
  /// acknowledgement. 163 when identification did not declare 0x4170; 0,
  /// the codec's or the link's error.
  VelmoraError StartListUpdates(const VelmoraIAPListUpdateRequest& request);
  /// Ends them (0x4172), waiting only when synchronous; 163 likewise.
  VelmoraError StopListUpdates(bool synchronous);

  // Wi-Fi information sharing and assistive touch, each posted without
  // waiting: 0, the codec's or the link's error.
  VelmoraError RequestWiFiInformation();
  /// 0x5703 with the configuration; the link dumps its header only.
  VelmoraError AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration& config);
  VelmoraError StartAssistiveTouch();
  VelmoraError StopAssistiveTouch();
  VelmoraError StartAssistiveTouchInformation();
  VelmoraError StopAssistiveTouchInformation();

  // VoiceOver requests, each posted without waiting: 0, the codec's or the
  // link's error. Numbers go out as their low byte.
  VelmoraError StartVoiceOver();
  VelmoraError StopVoiceOver();
  VelmoraError RequestVoiceOverMoveCursor(uint32_t direction);
  VelmoraError RequestVoiceOverActivateCursor();
  VelmoraError RequestVoiceOverScrollPage(uint32_t direction);
  /// The text goes out only with bit 0 of flags set and a non-empty text.
  VelmoraError RequestVoiceOverSpeakText(uint64_t flags, const char* text);
  VelmoraError RequestVoiceOverPauseText();
  VelmoraError RequestVoiceOverResumeText();
  VelmoraError StartVoiceOverUpdates(bool config0, bool config1, bool flag2);
  VelmoraError StopVoiceOverUpdates();
  /// Each packed value: presence in the low byte, the value in the high one.
  VelmoraError RequestVoiceOverConfiguration(uint16_t packed0, uint16_t packed1);
  VelmoraError StartVoiceOverCursorUpdates(bool text0, bool text1, bool text2, bool bytes3);
  VelmoraError StopVoiceOverCursorUpdates();

  // Destination sharing, each posted without waiting: 0, the codec's or
  // the link's error.
  /// 0x10DA, with the source-name marker when asked.
  VelmoraError StartDestinationInformation(bool request_source_name);
  VelmoraError StopDestinationInformation();
  /// 0x10DD: the text (an empty parameter for null), then the marker 1 for
  /// a non-zero flag_a, else a group of markers 2 to 4 for bits 0 to 2 of
  /// flags_b. Nothing is sent when a parameter cannot be added.
  VelmoraError DestinationInformationStatus(const char* text, int32_t flag_a, int32_t flags_b);

  // Bluetooth pairing and out-of-band Bluetooth pairing. The senders post
  // without waiting: 0, the codec's or the link's error; 13 while the
  // matching pairing is not active (the completion goes out always). The
  // accessory's pairing answers are dumped by the link with their header
  // only.
  /// 0x00B1 with both values.
  VelmoraError OOBBTPairingAccessoryInformation(uint16_t value, uint32_t value2);
  /// 0x00B3 with the byte.
  VelmoraError OOBBTPairingCompletionInformation(uint8_t value);
  /// 0x0B01: the identifier, the P-192 blocks (both 16 bytes, else 11) and,
  /// when length3 is not 0, the P-256 blocks (both 16 bytes, else 11).
  VelmoraError BluetoothPairingAccessoryInformation(uint16_t pairing_id, size_t length1, const uint8_t* block1,
                                                    size_t length2, const uint8_t* block2, size_t length3,
                                                    const uint8_t* block3, size_t length4, const uint8_t* block4);
  /// 0x0B02: the identifier, then the marker 1 or the non-empty cancel
  /// reason (11 with neither).
  VelmoraError BluetoothPairingStatus(uint16_t pairing_id, bool marker1, bool with_cancel_reason,
                                      const char* cancel_reason);
  /// Repeat the start of an active pairing to its client, holding the
  /// feature mutex: the client's result (12 without memory); else 0 and no
  /// call.
  VelmoraError TriggerOOBBTCallback();
  VelmoraError TriggerBluetoothPairingCallback();

  // Application discovery, posted without waiting: 0, 12 when a parameter
  // cannot be added (11 for a text count without texts), or the link's
  // error.
  /// 0xAD00: the marker group (always), then the present values and group 3.
  VelmoraError StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest& request);
  /// 0xAD03 with the present texts.
  VelmoraError RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest& request);
  /// 0xAD02.
  VelmoraError StopAppDiscoveryUpdates();

  // Route guidance, posted without waiting: one 2-byte parameter 0 per
  // display component; 12 when one cannot be added, else 0, the codec's
  // or the link's error.
  VelmoraError StartRouteGuidanceUpdates(size_t count, const uint16_t* component_ids, bool request_source_name,
                                         bool request_source_supports_route_guidance);
  VelmoraError StopRouteGuidanceUpdates(size_t count, const uint16_t* component_ids);

 private:
  typedef VelmoraError (DaxIAP2::*Handler)(DaxIAP2Message& message, DaxIAP2Packet* packet);
  struct HandlerRow {
    uint16_t id;
    Handler handler;
  };
  static const HandlerRow kHandlers[];
  static const size_t kHandlerCount;

  VelmoraError Dispatch(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// Arms the cover-art transfer id for the item uid: a new transfer, or
  /// the one the device set up already (else 13).
  VelmoraError ArmCoverArt(uint8_t id, uint64_t uid, uint32_t duration);
  VelmoraError WaitDevice(uint32_t mask);
  /// Records a start-up failure; the first one stays.
  void SetStartupFailure(VelmoraError error);
  void ReleaseFields();

  // Handlers (control thread). Rows whose handlers come later answer through NotYetHandled.
  VelmoraError NotYetHandled(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStartNativeHID(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnAuthenticationFailed(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnAuthenticationSucceeded(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnIdentificationAccepted(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStartIdentificationMessage(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnIdentificationRejected(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// The active handler's verdict on a rejection, with a user handler's 40
  /// and 149 applied: 0 retries, anything else gives up.
  VelmoraError DispatchRejection(const VelmoraIAPIdentificationRejection& rejection);
  /// The engine's own handler: repairs the pool for what the device
  /// rejected. 0 when a retry is worth it, 1 when not, else the pool's error.
  VelmoraError RepairIdentification(const VelmoraIAPIdentificationRejection& rejection);
  /// Removes every item of key whose 16-bit value is in ids (each logged).
  VelmoraError RemovePoolValues(const char* key, const uint16_t* ids, size_t count);
  /// Removes the item of key at index when it exists (logged); the pool's result.
  VelmoraError RemovePoolItem(const char* key, uint32_t index);
  /// Removes the product plan's UUID (its first item); 0 or the pool's error.
  VelmoraError RemoveProductPlanUUID();
  VelmoraError IdentifyUsbTransport(DaxIAP2Message& message, uint32_t index);
  VelmoraError IdentifyBluetoothTransport(DaxIAP2Message& message, uint32_t index);
  VelmoraError IdentifyWifiTransport(DaxIAP2Message& message, uint32_t index);
  VelmoraError OnPowerUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  // Location and vehicle status (the client is called under the feature mutex).
  VelmoraError OnStartLocationInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStopLocationInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnGPRMCDataStatusValuesNotification(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStartVehicleStatusUpdates(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStopVehicleStatusUpdates(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// Hands the vehicle client a copy of the requested values (feature mutex held).
  VelmoraError NotifyVehicleActivityLocked();
  // Telephony updates (no lock held while the client runs).
  VelmoraError OnCallStateUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnCommunicationsUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnListUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// One list entry from its item group (texts point into data or into
  /// texts): 0, 38 for a group that does not decode, or 12 when a text
  /// cannot be copied.
  VelmoraError OnRecentsListItem(const uint8_t* data, size_t length, DaxIAP2Texts* texts,
                                 VelmoraIAPRecentsListItemView* entry);
  VelmoraError OnFavoritesListItem(const uint8_t* data, size_t length, DaxIAP2Texts* texts,
                                   VelmoraIAPFavoritesListItemView* entry);
  VelmoraError OnWiFiInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnRequestAccessoryWifiConfigurationInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnAssistiveTouchInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnVoiceOverUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnVoiceOverCursorUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnDestinationInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  // Route guidance: 0x5201 and 0x5202 answer 0 whatever the client says.
  VelmoraError OnRouteGuidanceUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnRouteGuidanceManeuverUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnLaneGuidanceInfoUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  // Pairing (control thread): the flags change under the feature mutex,
  // the clients are called after it is released; 17 without a client.
  VelmoraError OnStartOOBBTPairing(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStopOOBBTPairing(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnOOBBTPairingPhase(const char* operation, uint32_t active);
  VelmoraError OnOOBBTPairingLinkKeyInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStartBluetoothPairing(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStopBluetoothPairing(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// Whether a Bluetooth pairing is active (logged under operation when not).
  bool BluetoothPairingActive(const char* operation);
  /// Overwrites and frees the engine's copy of the pairing data (feature
  /// mutex held, or no other thread left).
  void WipePairingDataLocked();
  // Application discovery (control thread; no lock: the pending list is
  // touched only there).
  VelmoraError OnAppDiscoveryUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnAppDiscoveryAppIcon(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// One application group into app (texts point into data or into texts,
  /// bytes into data): 0, 38 for a group that does not decode, or 12 when a
  /// text cannot be copied.
  VelmoraError OnAppDiscoveryApp(const uint8_t* data, size_t length, DaxIAP2Texts* texts,
                                 VelmoraIAPAppDiscoveryAppView* app);
  VelmoraError PostVoiceOver(const char* operation, const DaxIAP2Message& message);
  /// Posts message_id with an empty parameter id for each set marker id.
  VelmoraError PostVoiceOverMarkers(const char* operation, uint32_t message_id, const bool* markers, uint32_t count);
  /// Posts a message without parameters, logging under operation's name.
  VelmoraError PostBare(const char* operation, uint32_t message_id);
  /// Whether identification declared the list messages (feature mutex taken).
  bool ListUpdatesDeclared();
  /// Sends a subscription message, logging a failure under operation's name.
  VelmoraError SendSubscription(const char* operation, const DaxIAP2Message& message, bool synchronous);
  /// One parameter of a call action: a byte (value's low byte) or a text.
  struct CallActionParam {
    uint16_t id;
    bool present;
    uint32_t value;
    const char* text;  ///< null: the byte
  };
  /// Sends call action 0x415A + bit when call_ctrl holds bit.
  VelmoraError CallAction(const char* operation, uint32_t bit, const CallActionParam* params, size_t count);
  // Device information (the device object hears each non-empty value).
  VelmoraError OnDeviceInformationUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// MediaLibraryInformation (0x4C01): each library to the listener in
  /// order; 38 for a library group that cannot be read, a listener's error
  /// at once (the libraries after it are not reported).
  VelmoraError OnMediaLibraryInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// MediaLibraryUpdate (0x4C04): one update record, handed to the
  /// listener at once or queued behind updates whose playlists wait for
  /// their transfers; 38 for a group that cannot be read, 12, 13 for a
  /// transfer in the wrong state (the message is then dropped).
  VelmoraError OnMediaLibraryUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// NowPlayingUpdate (0x5001): 11 without item or playback attributes or
  /// for a group that cannot be read; OnMediaItem's and storing's errors.
  VelmoraError OnNowPlayingUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// Arms the playback-queue transfer id on file-transfer version 1.
  VelmoraError ArmQueueTransfer(uint8_t id);
  VelmoraError OnDeviceLanguageUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// The time as the device sent it, with the time the link framed the packet.
  VelmoraError OnDeviceTimeUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnDeviceUUIDNotification(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnWirelessCarPlayUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnDeviceTransportIdentifier(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnBluetoothConnectionUpdate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnUSBDeviceModeAudioInformation(DaxIAP2Message& message, DaxIAP2Packet* packet);
  bool IsQualifyingBluetoothComponent(uint32_t index);
  void SendWithResponse(uint32_t message_id, const DaxSharedRef<DaxIAPResponse>& response);
  VelmoraError OnStartExternalAccessoryProtocolSession(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnStopExternalAccessoryProtocolSession(DaxIAP2Message& message, DaxIAP2Packet* packet);
  /// Reads the first parameter id as text through texts: 0 with the text
  /// ("" for an empty parameter), 118 when absent, or 12 (text null then).
  VelmoraError ReadFirstText(DaxIAP2Message& message, uint32_t id, DaxIAP2Texts* texts, const char** text);
  /// Sets the device-name event once and wakes WaitDeviceName.
  void SetDeviceNameEvent();
  VelmoraError OnRequestAuthenticationCertificate(DaxIAP2Message& message, DaxIAP2Packet* packet);
  VelmoraError OnRequestAuthenticationCertificateImpl(DaxIAP2Message& message);
  VelmoraError OnRequestAuthenticationChallengeResponse(DaxIAP2Message& message, DaxIAP2Packet* packet);
  bool HasUsableBluetoothComponent();
  void IdentityText(const char* key, const char* option, DaxString* text);
  VelmoraError IdentityVersion(const char* text_key, const char* numbers_key, const char* option, const char* fault,
                               DaxString* version);
  VelmoraError IdentifyMessageList(DaxIAP2Message& message, bool sent);
  VelmoraError AddTextParam(DaxIAP2Message& message, uint32_t id, const char* text);
  /// False (with its line) when the provider reported more bytes than it was given room for.
  bool AuthCountFits(uint32_t count, uint32_t capacity, const char* what);

  /// The engine's own identification-result handler.
  class InternalIdentificationResult : public IDaxIAPIdentificationResult {
   public:
    explicit InternalIdentificationResult(DaxIAP2* engine) : m_engine(engine) {}
    /// iAP1 rejections are not the iAP2 engine's to repair.
    VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection*) override { return 18; }
    VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection* rejection) override {
      return m_engine->RepairIdentification(*rejection);
    }

   private:
    DaxIAP2* m_engine;
  };
  /// Hands a rejection to the active handler (user or internal).
  class IdentificationResultDispatch : public IDaxIAPIdentificationResult {
   public:
    explicit IdentificationResultDispatch(DaxIAP2* engine) : m_engine(engine) {}
    VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* rejection) override {
      return m_engine->m_identification_result->OnIAP1Rejected(rejection);
    }
    VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection* rejection) override {
      return m_engine->DispatchRejection(*rejection);
    }

   private:
    DaxIAP2* m_engine;
  };

  volatile int32_t m_delete_count;
  DaxIAP2TransportRecord* m_transport;  ///< owned copy; null before Create
  DaxIAP2Link m_link;
  IDaxIAP2DeviceListener* m_listener;
  IDaxOptions* m_options;
  DaxArray<uint8_t> m_reassembly;  ///< control thread only
  DaxMap<uint8_t, DaxSharedRef<DaxIAP2FileTransfer>> m_file_transfers;  ///< control thread only
  /// Transfers without identifier yet, oldest first (searched newest
  /// first); control thread only.
  DaxArray<DaxSharedRef<DaxIAP2FileTransfer>> m_unnamed_transfers;
  /// Media-library updates held back, in the device's order, and whether
  /// one of them (or a later one) waits; control thread only.
  DaxArray<DaxSharedRef<MediaLibraryUpdateInfo>> m_pending_updates;
  uint8_t m_updates_pending = 0;
  /// Completes held-back updates once update `accepted` took a transfer.
  void DeliverCompleteUpdates(uint32_t accepted);
  /// A transfer a playlist waits for ended without its data reaching it
  /// (refused, failed or dropped): the playlist goes on with what came.
  /// type and uid are the transfer's as they were before it ended; data
  /// and length what it had received.
  void ReleaseAbandonedPlaylist(uint8_t transfer_id, uint32_t type, uint64_t uid, const uint8_t* data,
                                uint32_t length);
  /// App icons waiting for their file transfer, in arrival order; control
  /// thread only.
  DaxArray<DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>> m_pending_icons;
  IDaxPool* m_pool;                ///< one reference held
  IdentificationResultDispatch m_result_dispatch;
  InternalIdentificationResult m_internal_result;
  /// The active handler: the open parameters' client when they ask for
  /// it, else m_internal_result (not owned; the open parameters keep it).
  IDaxIAPIdentificationResult* m_identification_result;

  pthread_mutex_t m_feature_mutex;
  int32_t m_feature_mutex_status;  ///< 0 created, -1 not
  // Under m_feature_mutex:
  IDaxIAPLocationInfo* m_location_info;
  IDaxIAPPowerUpdates* m_power_updates;
  IDaxIAPCommunications* m_communications;
  IDaxIAPVehicleStatus* m_vehicle_status;
  IDaxIAPBluetoothUpdates* m_bluetooth_updates;
  IDaxIAPDestinationInfo* m_destination_info;
  IDaxIAPWiFiInfoSharing* m_wifi_info_sharing;
  IDaxIAPAssistiveTouch* m_assistive_touch;
  IDaxIAPOOBBTPairing* m_oob_bt_pairing;
  IDaxIAPVoiceOver* m_voice_over;
  IDaxIAPRouteGuidance* m_route_guidance;
  IDaxIAPAppDiscovery* m_app_discovery;
  IDaxIAPBluetoothPairing* m_bluetooth_pairing;
  uint32_t m_call_ctrl;
  uint8_t m_call_state;
  uint8_t m_list_updates;
  uint8_t m_device_uuid_expected;
  uint8_t m_eap_status_supported;
  uint32_t m_location_active = 0;
  uint32_t m_location_mask = 0;  ///< requested sentences, bit 0 GGA to bit 6 HDT
  uint32_t m_vehicle_active = 0;
  VelmoraIAPVehicleStatus m_vehicle_requested = {};  ///< presence flags of the values asked for
  uint32_t m_oob_pairing_active = 0;
  uint32_t m_bt_pairing_active = 0;
  uint16_t m_bt_pairing_id = 0;
  /// The device's pairing data of the active pairing, replayed by the
  /// trigger; wiped at the stop and at Delete.
  DaxArray<uint8_t> m_bt_pairing_data;

  DaxSignal m_startup;
  pthread_mutex_t m_name_mutex;
  int32_t m_name_mutex_status;  ///< 0 created, -1 not
  DaxMonotonicCondition m_name_cond;
  bool m_device_info_received;  ///< under m_name_mutex

  uint8_t m_carplay;
  uint32_t m_protocol;  ///< 0 unknown, 1 USB, 2 Bluetooth, 3 Wi-Fi
  /// The play status' set-elapsed-time flag, published by the control
  /// thread for CanSeek and SetNowPlayingInformation (atomic access only).
  uint32_t m_elapsed_settable;
  VelmoraIAPMediaItem m_np_item;   ///< control thread only
  DaxIAPPlayStatus m_play_status;  ///< control thread only
};

#endif  // DAX_IAP2_H

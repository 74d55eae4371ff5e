#ifndef DAX_OPTION_NAMES_H
#define DAX_OPTION_NAMES_H

// Names of the settings the engine's options object carries for the
// plug-ins (g_class_factory.Options(), filled from the options file the host
// names; docs/media-engine.md describes the file). Numbers are decimal
// texts read with IDaxOptions::GetOptionInt; every setting may be unset, and
// its reader then uses its own default.

// iAP device
#define DAXOPTION_IAP1_ENABLED "iap.iap1_enabled"                    ///< 1 / 0
#define DAXOPTION_IAP2_ENABLED "iap.iap2_enabled"                    ///< 1 / 0
#define DAXOPTION_IAP_USB_POWER "iap.usb_power"                      ///< 1 to 5
#define DAXOPTION_IAP_AUTH_URL "iap.auth_url"                        ///< authentication component URL
#define DAXOPTION_IAP_AUDIO_READER_PRIORITY "iap.audio_reader_priority"
#define DAXOPTION_IAP_TRANSPORT_1 "iap.transport_1"                  ///< first transport text
#define DAXOPTION_IAP_TRANSPORT_2 "iap.transport_2"                  ///< second transport text
#define DAXOPTION_IAP_REPEAT_CYCLE "iap.repeat_cycle"                ///< 1: off, one, all
#define DAXOPTION_IAP_HIDE_LOCATION_LOG "iap.hide_location_log"      ///< location-log restriction
/// Bit 0: the second byte of an iAP1 SetRepeat, bit 1: of SetShuffle (0).
#define DAXOPTION_IAP1_REPEAT_SHUFFLE_OPTIONS "iap.iap1_repeat_shuffle_options"
#define DAXOPTION_IAP_SPLIT "iap.split"                              ///< split option
#define DAXOPTION_IAP_DDP_CALL_TIMEOUT_MS "iap.ddp_call_timeout_ms"  ///< bound of each call to a serving process
#define DAXOPTION_IAP_PLAYLIST_TRANSFER_TIMEOUT_MS "iap.playlist_transfer_timeout_ms"  ///< a playlist transfer not begun by then is given up
#define DAXOPTION_IAP_TRACK_HASH "iap.track_hash"                    ///< track-hash option bit
#define DAXOPTION_IAP_TRACK_BY_TRACK_TIMEOUT_MS "iap.track_by_track_timeout_ms"  ///< a foreign track id counts after it
#define DAXOPTION_IAP_NOW_PLAYING_TIMEOUT_MS "iap.now_playing_timeout_ms"        ///< iAP2 silence limit; 0 or below off
// iAP identity defaults (identification falls back to them)
#define DAXOPTION_IAP_ACCESSORY_NAME "iap.accessory_name"
#define DAXOPTION_IAP_MODEL_IDENTIFIER "iap.model_identifier"
#define DAXOPTION_IAP_MANUFACTURER "iap.manufacturer"
#define DAXOPTION_IAP_SERIAL_NUMBER "iap.serial_number"
#define DAXOPTION_IAP_FIRMWARE_VERSION "iap.firmware_version"        ///< "%d.%d.%d"
#define DAXOPTION_IAP_HARDWARE_VERSION "iap.hardware_version"        ///< "%d.%d.%d"
#define DAXOPTION_IAP_RF_CERTIFICATIONS "iap.rf_certifications"
// iAP link threads
#define DAXOPTION_IAP_THREAD_SCHEDULE_MS "iap.thread_schedule_ms"    ///< schedule duration
#define DAXOPTION_IAP_THREAD_PRIORITY "iap.thread_priority"
// MTP
#define DAXOPTION_MTP_PAGE_SIZE_KB "mtp.page_size_kb"                ///< file cache page, 16 to 4096
#define DAXOPTION_MTP_THUMBNAILS "mtp.thumbnails"                    ///< 0 turns thumbnails off
#define DAXOPTION_MTP_OPTIONS "mtp.options"                          ///< the link's option string
#define DAXOPTION_MTP_NATIVE_METADATA "mtp.native_metadata"          ///< 1 / 0
#define DAXOPTION_MTP_DEVICE_LIST "mtp.device_list"                  ///< device attributes file
#define DAXOPTION_SYSTEM_UUID "system.uuid"                          ///< 8-4-4-4-12 hexadecimal
// USB library
#define DAXOPTION_USB_DEVICE_DIR "usb.device_dir"                    ///< folder of the device sockets
#define DAXOPTION_USB_MAX_TRANSFER_SIZE "usb.max_transfer_size"      ///< bytes per bulk call, 0 allowed
// Track cache and its database
#define DAXOPTION_CLOUD_SQLITE_SYNCHRONOUS "T_CLOUD_SQLITE_SYNCHRONOUS"
#define DAXOPTION_CLOUD_SQLITE_JOURNALMODE "T_CLOUD_SQLITE_JOURNALMODE"
#define DAXOPTION_CLOUD_SQLITE_INTEGRITY_CHECK "T_CLOUD_SQLITE_INTEGRITY_CHECK"
// Track cache server (its UPnP device)
#define DAXOPTION_CLOUD_SERVER_BASE_URL "cloudcache.base_url"            ///< "http://address:port"; 127.0.0.1 when no address
#define DAXOPTION_CLOUD_SERVER_DLNA_SETTINGS "cloudcache.dlna_settings"  ///< DLNA settings text ("threads=16&queue=64")
#define DAXOPTION_CLOUD_SERVER_DEVICE_NAME "cloudcache.device_name"      ///< the device's friendly name
#define DAXOPTION_CLOUD_SERVER_PREFETCH_LIMIT "cloudcache.prefetch_limit"  ///< default prefetch limit of the track queue
#define DAXOPTION_CLOUD_SERVER_MAX_LOOKAHEAD "cloudcache.max_lookahead"    ///< tracks the queue looks ahead at most
// WMA decoder: the table file of the code tables the lossy formats need
#define DAXOPTION_WMA_TABLES "wma.tables_file"                       ///< path of the table file
#define DAX_WMA_TABLES_DEFAULT_PATH "/usr/share/velmora/wma/wma_tables.bin"  ///< used when the option is unset
// The engine's player (DaxClient): faults it plays when these are set, for
// trying and testing its callers.
#define DAXOPTION_PLAYER_FAIL_CONTROL "player.fail_control"    ///< "<code>:<error>" always, "<code>:<error>:once"
#define DAXOPTION_PLAYER_OPEN_RESULT "player.open_result"      ///< result event 1 reports after an open
#define DAXOPTION_PLAYER_OPEN_EVENT "player.open_event"        ///< "15": the open is reported as event 15 instead of 1
#define DAXOPTION_PLAYER_ERROR_AFTER "player.error_after"      ///< "<bytes>:<error>": event 15 after that many bytes
#define DAXOPTION_PLAYER_STALL_AFTER "player.stall_after"      ///< bytes after which the transfer waits until cancelled
#define DAXOPTION_ENGINE_RESOURCE_FOLDER "engine.resource_folder"        ///< folder "res://" names (service descriptions)

#endif  // DAX_OPTION_NAMES_H

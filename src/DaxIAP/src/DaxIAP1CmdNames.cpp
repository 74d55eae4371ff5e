// Names of lingoes, commands and acknowledgement status codes, only for the
// packet log lines.
#include "DaxIAP1Cmd.h"

namespace {

// Turns the numeric lingo, command and acknowledgement status values of iAP1 packets into readable
// text. Command ids are unique only within a lingo, so a lookup first picks the lingo's table and
// then searches it for the id, while lingoes and status codes index their arrays directly. A value
// without an entry yields a fallback string, so callers get a printable, non-null pointer for
// whatever number a packet carried. The tables are constant and the lookups keep no state, so
// calls may come in any order and from several threads at once.
struct CommandName {
  // Compared at full width, without masking: 0x0100 does not match an entry for 0x00.
  uint32_t id;
  // Points to a string literal, so it stays valid for the whole run and must not be freed.
  const char* name;
};

// The ids have gaps, for example between 0x0C and 0x0F, which is why each row carries its id
// instead of relying on its position. A new command can go in any row, as long as its id is not
// already in this table.
const CommandName kGeneralCommands[] = {
    {0x00, "RequestIdentify"},
    {0x02, "iPodAck"},
    {0x03, "RequestExtendedInterfaceMode"},
    {0x04, "ReturnExtendedInterfaceMode"},
    {0x05, "EnterExtendedInterfaceMode"},
    {0x06, "ExitExtendedInterfaceMode"},
    {0x07, "RequestiPodName"},
    {0x08, "ReturniPodName"},
    {0x09, "RequestiPodSoftwareVersion"},
    {0x0A, "ReturniPodSoftwareVersion"},
    {0x0B, "RequestiPodSerialNum"},
    {0x0C, "ReturniPodSerialNum"},
    {0x0F, "RequestLingoProtocolVersion"},
    {0x10, "ReturnLingoProtocolVersion"},
    {0x11, "RequestTransportMaxPayloadSize"},
    {0x12, "ReturnTransportMaxPayloadSize"},
    {0x13, "IdentifyDeviceLingoes"},
    {0x14, "GetAccessoryAuthenticationInfo"},
    {0x15, "RetAccessoryAuthenticationInfo"},
    {0x16, "AckAccessoryAuthenticationInfo"},
    {0x17, "GetAccessoryAuthenticationSignature"},
    {0x18, "RetAccessoryAuthenticationSignature"},
    {0x19, "AckAccessoryAuthenticationStatus"},
    {0x27, "GetAccessoryInfo"},
    {0x28, "RetAccessoryInfo"},
    {0x35, "GetUIMode"},
    {0x37, "SetUIMode"},
    {0x38, "StartIDPS"},
    {0x39, "SetFIDTokenValues"},
    {0x3A, "AckFIDTokenValues"},
    {0x3B, "EndIDPS"},
    {0x3C, "IDPSStatus"},
    {0x3F, "OpenDataSessionForProtocol"},
    {0x40, "CloseDataSession"},
    {0x41, "AccessoryAck"},
    {0x42, "AccessoryDataTransfer"},
    {0x43, "iPodDataTransfer"},
    {0x47, "RetAccessoryStatusNotification"},
    {0x48, "AccessoryStatusNotification"},
    {0x49, "SetEventNotification"},
    {0x4A, "iPodNotification"},
    {0x4B, "GetiPodOptionsForLingo"},
    {0x4C, "RetiPodOptionsForLingo"},
    {0x4F, "GetSupportedEventNotification"},
    {0x50, "CancelCommand"},
    {0x51, "RetSupportedEventNotification"},
    {0x54, "SetAvailableCurrent"},
    {0x56, "SetInternalBatteryChargingState"},
    {0x64, "RequestApplicationLaunch"},
    {0x67, "GetLocalizationInfo"},
    {0x68, "RetLocalizationInfo"},
    {0xEE, "DetectIAP2"},
};
// These ids overlap those of the other tables: 0x04 is AccessoryAck here but
// SetCurrentPlayingTrackChapter in the extended table. A command id therefore means nothing
// without its lingo.
const CommandName kMicrophoneCommands[] = {
    {0x00, "BeginRecord"},
    {0x01, "EndRecord"},
    {0x02, "BeginPlayback"},
    {0x03, "EndPlayback"},
    {0x04, "AccessoryAck"},
    {0x05, "GetAccessoryAck"},
    {0x06, "iPodModeChange"},
    {0x07, "GetAccessoryCaps"},
    {0x08, "RetAccessoryCaps"},
    {0x09, "GetAccessoryCtrl"},
    {0x0A, "RetAccessoryCtrl"},
    {0x0B, "SetAccessoryCtrl"},
};
const CommandName kDisplayRemoteCommands[] = {
    {0x00, "iPodAck"},
    {0x08, "SetRemoteEventNotification"},
    {0x09, "RemoteEventNotification"},
    {0x0C, "GetiPodStateInfo"},
    {0x0D, "RetiPodStateInfo"},
    {0x0E, "SetiPodStateInfo"},
};
// Ids are written with four digits here, yet they go through the same 32-bit comparison as the
// two-digit ones. Ids left out, such as 0x0014 or 0x0038, are logged as "Reserved".
const CommandName kExtendedCommands[] = {
    {0x0001, "iPodAck"},
    {0x0002, "GetCurrentPlayingTrackChapterInfo"},
    {0x0003, "ReturnCurrentPlayingTrackChapterInfo"},
    {0x0004, "SetCurrentPlayingTrackChapter"},
    {0x0005, "GetCurrentPlayingTrackChapterPlayStatus"},
    {0x0006, "ReturnCurrentPlayingTrackChapterPlayStatus"},
    {0x0007, "GetCurrentPlayingTrackChapterName"},
    {0x0008, "ReturnCurrentPlayingTrackChapterName"},
    {0x0009, "GetAudiobookSpeed"},
    {0x000A, "ReturnAudiobookSpeed"},
    {0x000B, "SetAudiobookSpeed"},
    {0x000C, "GetIndexedPlayingTrackInfo"},
    {0x000D, "ReturnIndexedPlayingTrackInfo"},
    {0x000E, "GetArtworkFormats"},
    {0x000F, "RetArtworkFormats"},
    {0x0010, "GetTrackArtworkData"},
    {0x0011, "RetTrackArtworkData"},
    {0x0012, "GetIndexedPlayingTrackInfo"},
    {0x0013, "RetIndexedPlayingTrackInfo"},
    {0x0016, "ResetDBSelection"},
    {0x0017, "SelectDBRecord"},
    {0x0018, "GetNumberCategorizedDBRecords"},
    {0x0019, "ReturnNumberCategorizedDBRecords"},
    {0x001A, "RetrieveCategorizedDBRecords"},
    {0x001B, "ReturnCategorizedDBRecord"},
    {0x001C, "GetPlayStatus"},
    {0x001D, "ReturnPlayStatus"},
    {0x001E, "GetCurrentPlayingTrackIndex"},
    {0x001F, "ReturnCurrentPlayingTrackIndex"},
    {0x0020, "GetIndexedPlayingTrackTitle"},
    {0x0021, "ReturnIndexedPlayingTrackTitle"},
    {0x0022, "GetIndexedPlayingTrackArtistName"},
    {0x0023, "ReturnIndexedPlayingTrackArtistName"},
    {0x0024, "GetIndexedPlayingTrackAlbumName"},
    {0x0025, "ReturnIndexedPlayingTrackAlbumName"},
    {0x0026, "SetPlayStatusChangeNotification"},
    {0x0027, "PlayStatusChangeNotification"},
    {0x0028, "PlayCurrentSelection"},
    {0x0029, "PlayControl"},
    {0x002A, "GetTrackArtworkTimes"},
    {0x002B, "RetTrackArtworkTimes"},
    {0x002C, "GetShuffle"},
    {0x002D, "ReturnShuffle"},
    {0x002E, "SetShuffle"},
    {0x002F, "GetRepeat"},
    {0x0030, "ReturnRepeat"},
    {0x0031, "SetRepeat"},
    {0x0032, "SetDisplayImage"},
    {0x0033, "GetMonoDisplayImageLimits"},
    {0x0034, "ReturnMonoDisplayImageLimits"},
    {0x0035, "GetNumPlayingTracks"},
    {0x0036, "ReturnNumPlayingTracks"},
    {0x0037, "SetCurrentPlayingTrack"},
    {0x0039, "GetColorDisplayImageLimits"},
    {0x003A, "ReturnColorDisplayImageLimits"},
    {0x003B, "ResetDBSelectionHierarchy"},
    {0x003C, "GetDBiTunesInfo"},
    {0x003D, "RetDBiTunesInfo"},
    {0x003E, "GetUIDTrackInfo"},
    {0x003F, "RetUIDTrackInfo"},
    {0x0040, "GetDBTrackInfo"},
    {0x0041, "RetDBTrackInfo"},
    {0x0042, "GetPBTrackInfo"},
    {0x0043, "RetPBTrackInfo"},
    {0x0044, "CreateGeniusPlaylist"},
    {0x0045, "RefreshGeniusPlaylist"},
    {0x0047, "IsGeniusAvailableForTrack"},
    {0x0048, "GetPlaylistInfo"},
    {0x0049, "RetPlaylistInfo"},
    {0x004A, "PrepareUIDList"},
    {0x004B, "PlayPreparedUIDList"},
    {0x004C, "GetArtworkTimes"},
    {0x004D, "RetArtworkTimes"},
    {0x004E, "GetArtworkData"},
    {0x004F, "RetArtworkData"},
};
const CommandName kDigitalAudioCommands[] = {
    {0x00, "AccessoryAck"},
    {0x01, "iPodAck"},
    {0x02, "GetAccessorySampleRateCaps"},
    {0x03, "RetAccessorySampleRateCaps"},
    {0x04, "TrackNewAudioAttributes"},
};
// The jump from 0x09 to 0x80 would leave over a hundred empty slots in an array indexed by id; the
// search costs nothing for such a gap.
const CommandName kLocationCommands[] = {
    {0x00, "AccessoryAck"},
    {0x01, "GetAccessoryCaps"},
    {0x02, "RetAccessoryCaps"},
    {0x03, "GetAccessoryControl"},
    {0x04, "RetAccessoryControl"},
    {0x05, "SetAccessoryControl"},
    {0x06, "GetAccessoryData"},
    {0x07, "RetAccessoryData"},
    {0x08, "SetAccessoryData"},
    {0x09, "AsyncAccessoryData"},
    {0x80, "iPodAck"},
};

// The position is the lingo number, so order matters: "Extended" is element 4 and "Location"
// element 14. The "Reserved" at 11 holds the place of a number without a name; dropping it would
// shift Storage, iPodOut and Location down by one.
const char* const kLingoNames[] = {"General",     "Microphone",     "SimpleRemote", "DisplayRemote",
                                   "Extended",    "AccessoryPower", "USBHostMode",  "RFTuner",
                                   "AccessoryEqualizer", "Sports",  "DigitalAudio", "Reserved",
                                   "Storage",     "iPodOut",        "Location"};

// Indexed by status code, from 0 for ERROR_OK to 24 for ERROR_VIDEO_SETTINGS. Add new codes at the
// end, since an insertion in the middle would mislabel every later status.
const char* const kAckStatusNames[] = {
    "ERROR_OK",
    "ERROR_UNKNOWN_CATEGORY_OR_SESSION_ID",
    "ERROR_FAILED",
    "ERROR_RESOURCES",
    "ERROR_ARGUMENTS",
    "ERROR_UNKNOWN_ID",
    "ERROR_PENDING",
    "ERROR_NOT_AUTHENTICATED",
    "ERROR_BAD_AUTHENTICATION_VERSION",
    "ERROR_POWER_MODE",
    "ERROR_INVALID_CERTIFICATE",
    "ERROR_INVALID_CERTIFICATE_PERMISSIONS",
    "ERROR_FILE_IN_USE",
    "ERROR_INVALID_FILE_HANDLE",
    "ERROR_DIRECTORY_NOT_EMPTY",
    "ERROR_TIMEOUT",
    "ERROR_COMMAND_UNAVAILABLE",
    "ERROR_ACCESSORY",
    "ERROR_SELECTION_NOT_GENIUS",
    "ERROR_MULTISECTION_OK",
    "ERROR_LINGO_BUSY",
    "ERROR_MAX_CONNECTIONS",
    "ERROR_HID_DESCRIPTOR_INDEX",
    "ERROR_DROPPED",
    "ERROR_VIDEO_SETTINGS",
};

const char kReserved[] = "Reserved";

// Taking the array by reference lets the compiler deduce N, so tables of different lengths share
// this code and no row count has to be kept in step.
template <size_t N>
const char* Find(const CommandName (&table)[N], uint32_t command) {
  // A linear scan in which the first match wins; a second row with the same id would never be
  // reached.
  for (const CommandName& entry : table)
    if (entry.id == command) return entry.name;
  return kReserved;
}

}  // namespace

const char* lingo_name(uint32_t lingo) {
  // The bound comes from the array itself and follows it when names are added. As lingo is
  // unsigned, this one comparison covers every bad value: 14 gives "Location", 15 gives
  // "Reserved".
  return lingo < sizeof kLingoNames / sizeof kLingoNames[0] ? kLingoNames[lingo] : kReserved;
}

const char* command_name(uint32_t lingo, uint32_t command) {
  // The case values must agree with the positions in kLingoNames, for example 0x0A with
  // "DigitalAudio".
  switch (lingo) {
    case 0x00: return Find(kGeneralCommands, command);
    case 0x01: return Find(kMicrophoneCommands, command);
    case 0x03: return Find(kDisplayRemoteCommands, command);
    case 0x04: return Find(kExtendedCommands, command);
    case 0x0A: return Find(kDigitalAudioCommands, command);
    case 0x0E: return Find(kLocationCommands, command);
    // Also reached by lingoes that have a name but no command table, such as 0x02: its packets
    // show "SimpleRemote" as lingo and "Reserved" for any command.
    default: return kReserved;
  }
}

const char* ack_status_name(uint32_t status) {
  // The fallback differs from the one for lingoes and commands, keeping the ERROR_ prefix of the
  // other status names; status 25 is the first to get it.
  return status < sizeof kAckStatusNames / sizeof kAckStatusNames[0] ? kAckStatusNames[status] : "ERROR_RESERVED";
}

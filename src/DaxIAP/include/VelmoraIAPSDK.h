#ifndef VELMORA_IAP_SDK_H
#define VELMORA_IAP_SDK_H

// The SDK of the iAP plug-in: what an application outside the media engine
// needs to use an Apple device through the facade "VelmoraIAP". Created
// through the engine (class "VelmoraIAP", interface IDaxIAP) or the plug-in
// export DaxCreateIAP; the object answers IDaxIAP with the table of
// IVelmoraIAP. This header needs the engine's headers only.
//
// Threads: any application thread may call the facade. The callback
// instances are called on the device's callback thread (a local device) or
// on the remote proxy's dispatcher (a device served by another process);
// a callback must not call Open, Close, StartMediaLibraryInformation or
// StopMediaLibraryInformation of the same facade. The facade does not count
// the application's callback instances: they live until Close has returned
// (the media-library instance until StopMediaLibraryInformation has).
//
// Records reach a callback as pointers valid for the call. In them a text
// is never null (an absent text is ""; its present flag tells), a list is
// a count and its first element, byte data a length and the bytes.

#include <stddef.h>
#include <stdint.h>

#include "DaxInterfaces.h"
#include "IDaxBlob.h"
#include "IDaxPool.h"

#ifdef VELMORA_IAP_SDK_NAMESPACE
// The plug-in reads this header inside a namespace of its own, beside its
// inner records of the same names and layout.
namespace VELMORA_IAP_SDK_NAMESPACE {
#endif

/// An optional value: presence byte (0 absent, 1 present), then the value.
template <class T>
struct VelmoraIAPOptional {
  uint8_t Present;
  T Value;
};
typedef VelmoraIAPOptional<uint8_t> VelmoraIAPOptionalU8;
typedef VelmoraIAPOptional<uint16_t> VelmoraIAPOptionalU16;
typedef VelmoraIAPOptional<uint32_t> VelmoraIAPOptionalU32;
typedef VelmoraIAPOptional<uint64_t> VelmoraIAPOptionalU64;
typedef VelmoraIAPOptional<const char*> VelmoraIAPOptionalString;

/// A borrowed list: element count, then the first element (null with 0).
template <class T>
struct VelmoraIAPList {
  uint64_t Count;
  const T* Items;
};

// ---- records --------------------------------------------------------

/// A power update (message 0xAE01): a plain record, allocated zeroed by its
/// producer and handed on under a shared reference.
struct VelmoraIAPPowerUpdateData {
  uint8_t Parameter0Present;
  uint16_t Parameter0;
  uint8_t Parameter1Present;
  uint8_t Parameter1;  ///< boolean
  uint8_t Parameter2Present;
  uint8_t Parameter2;
  uint8_t Parameter4Present;
  uint8_t Parameter4;  ///< boolean
  uint8_t Parameter5Present;
  uint8_t Parameter5;
  uint8_t Parameter6Present;
  uint16_t Parameter6;
};

/// What a client asks StartPowerUpdates for: which power values the
/// updates carry, each an optional value with its flag.
struct VelmoraIAPPowerUpdateAttributes {
  uint8_t hasValue0;
  uint16_t value0;
  uint8_t hasValue1;
  uint8_t value1;  ///< boolean
  uint8_t hasValue2;
  uint8_t value2;
  uint8_t hasValue3;
  uint8_t value3;  ///< boolean
  uint8_t hasValue4;
  uint8_t value4;
  uint8_t hasValue5;
  uint16_t value5;
};

/// What the accessory tells the device about the power it provides
/// (message 0xAE03); each value is sent only when its flag is set.
struct VelmoraIAPPowerSourceUpdate {
  uint8_t hasAvailableCurrent;
  uint16_t availableCurrent;  ///< mA the device may draw
  uint8_t hasShouldCharge;
  uint8_t shouldCharge;  ///< boolean
};

/// Public part of a call state update (message 0x4155). Parameters 2 and 3
/// have one pair per call-state mode of the device; a received one fills
/// the pair of the device's mode only.
struct VelmoraIAPCallStateUpdate {
  uint8_t Parameter0Present;
  const char* Parameter0;
  uint8_t Parameter1Present;
  const char* Parameter1;
  uint8_t Parameter2DefaultPresent;
  uint8_t Parameter2Default;
  uint8_t Parameter2LegacyPresent;
  uint8_t Parameter2Legacy;
  uint8_t Parameter3DefaultPresent;
  uint8_t Parameter3Default;
  uint8_t Parameter3LegacyPresent;
  uint8_t Parameter3Legacy;
  uint8_t Parameter4Present;
  const char* Parameter4;
  uint8_t Parameter6Present;
  const char* Parameter6;
  uint8_t Parameter7Present;
  const char* Parameter7;
  uint8_t Parameter8Present;
  uint8_t Parameter8;
  uint8_t Parameter9Present;
  uint8_t Parameter9;  ///< boolean
  uint8_t Parameter10Present;
  uint8_t Parameter10;
  uint8_t Parameter11Present;
  uint8_t Parameter11;
  uint8_t Parameter12Present;
  uint64_t Parameter12;
};

/// Public part of a communications update (message 0x4158).
struct VelmoraIAPCommunicationsUpdate {
  uint8_t Parameter0Present;
  uint8_t Parameter0;
  uint8_t Parameter1Present;
  uint8_t Parameter1;
  uint8_t Parameter2Present;
  uint8_t Parameter2;  ///< boolean
  uint8_t Parameter4Present;
  const char* Parameter4;
  uint8_t Parameter5Present;
  uint8_t Parameter5;  ///< boolean, as parameters 6 to 9
  uint8_t Parameter6Present;
  uint8_t Parameter6;
  uint8_t Parameter7Present;
  uint8_t Parameter7;
  uint8_t Parameter8Present;
  uint8_t Parameter8;
  uint8_t Parameter9Present;
  uint8_t Parameter9;
  uint8_t Parameter10Present;
  uint8_t Parameter10;
  uint8_t Parameter11Present;
  uint8_t Parameter11;
  uint8_t Parameter12Present;
  uint8_t Parameter12;  ///< boolean, as parameters 13 to 17
  uint8_t Parameter13Present;
  uint8_t Parameter13;
  uint8_t Parameter14Present;
  uint8_t Parameter14;
  uint8_t Parameter15Present;
  uint8_t Parameter15;
  uint8_t Parameter16Present;
  uint8_t Parameter16;
  uint8_t Parameter17Present;
  uint8_t Parameter17;
};

/// Public part of a recents list entry (one parameter-1 group).
struct VelmoraIAPRecentsListItem {
  uint16_t SubParameter0;
  const char* SubParameter1;
  const char* SubParameter2;
  uint8_t SubParameter3Present;
  const char* SubParameter3;
  uint8_t SubParameter4Present;
  const char* SubParameter4;
  uint32_t SubParameter5;  ///< the received byte
  uint32_t SubParameter6;  ///< the received byte
  uint8_t SubParameter7Present;
  uint64_t SubParameter7;
  uint8_t SubParameter8Present;
  uint32_t SubParameter8;
  uint8_t SubParameter9;
};

/// Public part of a favorites list entry (one parameter-6 group).
struct VelmoraIAPFavoritesListItem {
  uint16_t SubParameter0;
  const char* SubParameter1;
  const char* SubParameter2;
  uint8_t SubParameter3Present;
  const char* SubParameter3;
  uint8_t SubParameter4Present;
  const char* SubParameter4;
  uint32_t SubParameter5;  ///< the received byte
};

/// What a client asks StartListUpdates for: which lists, how many
/// entries, and (by the templates' presence flags) the optional entry
/// properties: label, address-book id, and for recents time and duration.
struct VelmoraIAPListUpdateRequest {
  uint8_t wantRecents;
  uint16_t recentsMax;
  uint8_t combineRecents;
  VelmoraIAPRecentsListItem recentsTemplate;
  uint8_t wantFavorites;
  uint16_t favoritesMax;
  VelmoraIAPFavoritesListItem favoritesTemplate;
};

/// Public part of a list update (message 0x4171): the recents entries
/// (parameter 1) and favorites entries (parameter 6) in message order.
struct VelmoraIAPListUpdate {
  uint8_t Parameter0Present;
  uint8_t Parameter0;  ///< boolean
  uint64_t RecentsCount;
  const VelmoraIAPRecentsListItem* Recents;  ///< null when there is none
  uint8_t Parameter2Present;
  uint16_t Parameter2;
  uint8_t Parameter5Present;
  uint8_t Parameter5;  ///< boolean
  uint64_t FavoritesCount;
  const VelmoraIAPFavoritesListItem* Favorites;  ///< null when there is none
  uint8_t Parameter7Present;
  uint16_t Parameter7;
};

/// Eleven optional vehicle status items, each a presence byte and its value
/// (absent values 0). Plain, copied by value; in a start the present items
/// are the ones the device asked for.
struct VelmoraIAPVehicleStatusData {
  uint8_t rangePresent;
  uint16_t range;
  uint8_t temperaturePresent;
  int16_t temperature;
  uint8_t rangeWarningPresent;
  uint8_t rangeWarning;
  uint8_t rangeGasolinePresent;
  uint16_t rangeGasoline;
  uint8_t rangeDieselPresent;
  uint16_t rangeDiesel;
  uint8_t rangeElectricPresent;
  uint16_t rangeElectric;
  uint8_t rangeCngPresent;
  uint16_t rangeCng;
  uint8_t rangeWarningGasolinePresent;
  uint8_t rangeWarningGasoline;
  uint8_t rangeWarningDieselPresent;
  uint8_t rangeWarningDiesel;
  uint8_t rangeWarningElectricPresent;
  uint8_t rangeWarningElectric;
  uint8_t rangeWarningCngPresent;
  uint8_t rangeWarningCng;
};

/// The status of one Bluetooth component of the accessory: a plain record
/// that owns nothing (the text belongs to whoever built it). Also the entry
/// type of the device's BluetoothComponentInformation.
struct VelmoraIAPBluetoothUpdateData {
  uint16_t ComponentIdentifier;
  uint8_t Byte1Present;
  uint8_t Byte1;
  uint8_t Byte2Present;
  uint8_t Byte2;
  uint8_t Value32Present;
  uint32_t Value32;
  uint8_t Byte3Present;
  uint8_t Byte3;
  uint8_t TextPresent;
  const char* Text;
  uint8_t ProfilesPresent;  ///< 1 when the device reported a profile list
  uint64_t ProfileMask;     ///< bit n: profile n (modulo 64) reported
};

/// Artwork of an item view: byte count and bytes; {0xFFFFFFFF, null} is
/// artwork pending, a byte count of 0 says nothing about artwork.
struct VelmoraIAPArtwork {
  uint64_t ByteCount;
  const uint8_t* Bytes;
};

/// A media item as the device side decodes it or a client reads it; owns
/// nothing. The comments give the media-item attribute number of a field,
/// which also names its bit in the received-attribute mask.
struct VelmoraIAPMediaItem {
  VelmoraIAPOptionalU64 PersistentIdentifier;            ///< 0
  VelmoraIAPOptionalString Title;                        ///< 1
  VelmoraIAPOptionalU8 MediaType;                        ///< 2
  VelmoraIAPOptionalU8 Rating;                           ///< 3
  VelmoraIAPOptionalU32 PlaybackDurationInMilliseconds;  ///< 4
  VelmoraIAPOptionalU64 AlbumPersistentIdentifier;       ///< 5
  VelmoraIAPOptionalString AlbumTitle;                   ///< 6
  VelmoraIAPOptionalU16 AlbumTrackNumber;                ///< 7
  VelmoraIAPOptionalU16 AlbumTrackCount;                 ///< 8
  VelmoraIAPOptionalU16 AlbumDiscNumber;                 ///< 9
  VelmoraIAPOptionalU16 AlbumDiscCount;                  ///< 10
  VelmoraIAPOptionalU64 ArtistPersistentIdentifier;      ///< 11
  VelmoraIAPOptionalString Artist;                       ///< 12
  VelmoraIAPOptionalU64 AlbumArtistPersistentIdentifier; ///< 13
  VelmoraIAPOptionalString AlbumArtist;                  ///< 14
  VelmoraIAPOptionalU64 GenrePersistentIdentifier;       ///< 15
  VelmoraIAPOptionalString Genre;                        ///< 16
  VelmoraIAPOptionalU64 ComposerPersistentIdentifier;    ///< 17
  VelmoraIAPOptionalString Composer;                     ///< 18
  VelmoraIAPOptionalU8 IsPartOfCompilation;              ///< 19
  VelmoraIAPOptionalU8 IsLikeSupported;                  ///< 21
  VelmoraIAPOptionalU8 IsBanSupported;                   ///< 22
  VelmoraIAPOptionalU8 IsLiked;                          ///< 23
  VelmoraIAPOptionalU8 IsBanned;                         ///< 24
  VelmoraIAPOptionalU8 IsResidentOnDevice;               ///< 25
  VelmoraIAPArtwork Artwork;                             ///< 26
  VelmoraIAPOptionalU16 ChapterCount;                    ///< 27
};

/// A playlist as the device side decodes it; owns nothing. It carries
/// either its identifier list or its media items.
struct VelmoraIAPMediaPlaylist {
  VelmoraIAPOptionalU64 PersistentIdentifier;
  VelmoraIAPOptionalString Name;
  VelmoraIAPOptionalU64 ParentPersistentIdentifier;
  VelmoraIAPOptionalU8 Flag1;  ///< device playlist parameter 3
  VelmoraIAPOptionalU8 Flag2;  ///< parameter 4
  VelmoraIAPList<uint64_t> ItemIdentifiers;
  /// {0x7FFFFFFF, null}: content pending.
  VelmoraIAPList<VelmoraIAPMediaItem> MediaItems;
  VelmoraIAPOptionalU8 Flag3;  ///< parameter 6
};

/// A media library of the device as announced; owns nothing.
struct VelmoraIAPMediaLibraryInformation {
  VelmoraIAPOptionalString Name;
  VelmoraIAPOptionalString UniqueIdentifier;
  VelmoraIAPOptionalU8 Type;
};

/// A media-library update as decoded; owns nothing.
struct MediaLibraryUpdateInfo {
  VelmoraIAPOptionalString MediaLibraryUniqueIdentifier;
  VelmoraIAPOptionalString MediaLibraryRevision;
  VelmoraIAPList<VelmoraIAPMediaItem> MediaItems;
  VelmoraIAPList<VelmoraIAPMediaPlaylist> MediaPlaylists;
  VelmoraIAPList<uint64_t> MediaItemDeletePersistentIdentifiers;
  VelmoraIAPList<uint64_t> MediaPlaylistDeletePersistentIdentifier;
  uint8_t MediaLibraryReset;  ///< 1 when the message carried the reset marker
  VelmoraIAPOptionalU8 MediaLibraryUpdateProgress;  ///< percent
  VelmoraIAPOptionalU8 MediaLibraryIsHidingRemoteItems;
  VelmoraIAPOptionalU8 PlayAllSongsCapable;
};

/// What a listing asks the client for.
struct VelmoraIAPCollectionListingRequest {
  uint32_t Kind;                                  ///< 0 playlists ... 6 tracks ... 11 radio
  VelmoraIAPOptionalU64 CollectionIdentifiers[6]; ///< entry k restricts to the collection of kind k
  uint32_t ListingMode;                           ///< 2 playlist items, 0 or 1 album items, else 0
  uint32_t StartIndex;                            ///< first entry wanted, from 0
  uint64_t Limit;                                 ///< entries wanted; 0xFFFFFFFF for all
  uint64_t Options;                               ///< 3 one page, 1 every entry, 0 only the total
  uint32_t QueryIdentifier;                       ///< watched query; 0xFFFFFFFE for a one-off listing
};

/// One pair of a destination's parameter-4 list: sub-parameters 0 and 1.
struct VelmoraIAPDestinationPair {
  uint32_t Value0;
  uint32_t Value1;
};

/// Public part of a destination information record (message 0x10DB); each
/// field carries one parameter, uninterpreted.
struct VelmoraIAPDestinationInformation {
  const char* Parameter0;              ///< null when absent
  uint8_t Parameter1Present;
  const char* Parameter1;
  uint32_t Parameter2Value0;           ///< 0 when absent
  uint32_t Parameter2Value1;           ///< 0 when absent
  const char* Parameter3;              ///< null when absent
  uint64_t PairCount;                  ///< parameter-4 groups
  const VelmoraIAPDestinationPair* Pairs;
  uint32_t Parameter5;                 ///< 0 when absent
  const char* Parameter6;              ///< null when absent
  uint8_t Parameter7Present;
  const char* Parameter7;
};

/// Public part of the device's Wi-Fi information (message 0x5701).
struct VelmoraIAPWiFiInformation {
  uint32_t Parameter0;  ///< the received byte
  uint8_t Parameter2Present;
  const char* Parameter2;
  uint8_t Parameter3Present;
  const char* Parameter3;
};

/// The accessory's own Wi-Fi configuration, which a client hands
/// AccessoryWiFiConfigurationInformation when the device asks for it (a
/// null configText1 goes out as an empty parameter). Nothing is owned.
struct VelmoraIAPAccessoryWiFiConfiguration {
  const char* configText1;
  uint8_t hasConfigText2;
  const char* configText2;
  uint8_t hasConfigByte3;
  uint8_t configByte3;
  uint8_t hasConfigByte4;
  uint8_t configByte4;
};

/// Public part of a route guidance update (message 0x5201).
struct VelmoraIAPRouteGuidanceUpdate {
  VelmoraIAPList<uint16_t> componentIds;
  VelmoraIAPOptionalU8 routeGuidanceState;
  VelmoraIAPOptionalU8 maneuverState;
  VelmoraIAPOptionalString currentRoadName;
  VelmoraIAPOptionalString destinationName;
  VelmoraIAPOptionalU64 estimatedTimeOfArrival;
  VelmoraIAPOptionalU64 timeRemainingToDestination;
  VelmoraIAPOptionalU32 distanceRemaining;
  VelmoraIAPOptionalString distanceRemainingDisplayString;
  VelmoraIAPOptionalU8 distanceRemainingDisplayUnits;
  VelmoraIAPOptionalU32 distanceToNextManeuver;
  VelmoraIAPOptionalString distanceToNextManeuverDisplayString;
  VelmoraIAPOptionalU8 distanceToNextManeuverDisplayUnits;
  VelmoraIAPList<uint16_t> maneuverCurrentList;
  VelmoraIAPOptionalU16 maneuverCount;
  VelmoraIAPOptionalU8 visibleInApp;
  VelmoraIAPOptionalU16 laneGuidanceIndex;
  VelmoraIAPOptionalU16 laneGuidanceTotalCount;
  VelmoraIAPOptionalU8 laneGuidanceShowing;
  VelmoraIAPOptionalString sourceName;
  VelmoraIAPOptionalU8 sourceSupportsRouteGuidance;
};

/// Public part of a maneuver update (message 0x5202).
struct VelmoraIAPRouteGuidanceManeuverInformation {
  VelmoraIAPList<uint16_t> componentIds;
  uint16_t maneuverListIndex;  ///< 0 when the parameter is missing
  VelmoraIAPOptionalString maneuverDescription;
  VelmoraIAPOptionalU8 maneuverType;
  VelmoraIAPOptionalString afterManeuverRoadName;
  VelmoraIAPOptionalU32 distanceBetweenManeuver;
  VelmoraIAPOptionalString distanceBetweenManeuverDisplayString;
  VelmoraIAPOptionalU8 distanceBetweenManeuverDisplayUnits;
  VelmoraIAPOptionalU8 drivingSide;
  VelmoraIAPOptionalU8 junctionType;
  VelmoraIAPList<int16_t> junctionElementAngles;
  VelmoraIAPOptionalU16 junctionElementExitAngle;       ///< the two bytes received
  VelmoraIAPOptionalU16 linkedLaneGuidanceInformation;  ///< the two bytes received
};

/// Public part of one lane.
struct VelmoraIAPLaneInformation {
  uint16_t lanePosition;  ///< 0 when missing
  uint32_t laneStatus;    ///< the received byte
  VelmoraIAPList<int16_t> laneAngles;
  VelmoraIAPOptionalU16 laneDirection;  ///< the two bytes received
};

/// Public part of a lane guidance information (message 0x5204).
struct VelmoraIAPLaneGuidanceInformation {
  VelmoraIAPList<uint16_t> componentIds;
  VelmoraIAPOptionalU16 laneGuidanceIndex;
  VelmoraIAPList<VelmoraIAPLaneInformation> lanes;  ///< in message order
};

/// Public part of one app: the content of one parameter group of an update.
struct VelmoraIAPAppDiscoveryApp {
  uint8_t Parameter0Present;
  uint16_t Parameter0;
  uint8_t Parameter1Present;
  const char* Parameter1;
  uint8_t Parameter2Present;
  const char* Parameter2;
  uint8_t Parameter3Present;
  uint16_t Parameter3;
  uint64_t Parameter4Length;
  const uint8_t* Parameter4;
};

/// Public part of an app discovery update (message 0xAD01).
struct VelmoraIAPAppDiscoveryUpdate {
  uint8_t Parameter0Present;
  uint8_t Parameter0;
  uint64_t FirstCount;                            ///< apps of the parameter-1 groups
  const VelmoraIAPAppDiscoveryApp* First;
  uint8_t Parameter2Present;
  uint16_t Parameter2;
  uint8_t Parameter3Present;
  uint8_t Parameter3;
  uint64_t SecondCount;                           ///< apps of the parameter-4 groups
  const VelmoraIAPAppDiscoveryApp* Second;
  uint8_t Parameter5Present;
  uint16_t Parameter5;
};

/// Public part of an app icon (message 0xAD04), completed by a file
/// transfer when one is announced.
struct VelmoraIAPAppDiscoveryAppIcon {
  uint8_t Parameter0Present;
  const char* Parameter0;  ///< the app's bundle identifier
  uint8_t Parameter1Present;
  uint8_t Parameter1;      ///< boolean
  uint64_t Parameter3Length;
  const uint8_t* Parameter3;  ///< icon bytes carried in the message
  uint64_t TransferLength;
  const uint8_t* Transfer;    ///< bytes of the announced file transfer
};

/// What a client asks StartAppDiscoveryUpdates for (message 0xAD00): the
/// six start markers, the optional 16-bit values and the optional group 3
/// with its marker and texts (a null text goes out as an empty parameter).
/// Read only; nothing is owned.
struct VelmoraIAPAppDiscoveryRequest {
  uint8_t startMarker0;
  uint8_t startMarker1;
  uint8_t startMarker2;
  uint8_t startMarker3;
  uint8_t startMarker4;
  uint8_t startMarker5;
  uint8_t hasStartWord1;
  uint16_t startWord1;
  uint8_t hasStartWord2;
  uint16_t startWord2;
  uint8_t hasStartGroup3;
  uint8_t startGroup3Marker;
  uint64_t startGroup3TextCount;
  const char* const* startGroup3Texts;
  uint8_t hasStartWord4;
  uint16_t startWord4;
  uint8_t hasStartWord5;
  uint16_t startWord5;
};

/// What a client asks RequestAppDiscoveryAppIcons for (message 0xAD03):
/// two optional texts (a null one goes out as an empty parameter).
struct VelmoraIAPAppIconRequest {
  uint8_t hasIconRequestText0;
  const char* iconRequestText0;
  uint8_t hasIconRequestText1;
  const char* iconRequestText1;
};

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

/// What the Apple device refused of an iAP2 IdentificationInformation: one
/// flag or count per parameter it named. A rejection without parameters
/// (a general one) leaves every field false and zero. The id lists are the
/// engine's and valid during the call only (host order).
struct VelmoraIAPIAP2Rejection {
  uint8_t Name;
  uint8_t ModelIdentifier;
  uint8_t Manufacturer;
  uint8_t SerialNumber;
  uint8_t FirmwareVersion;
  uint8_t HardwareVersion;
  uint8_t MessagesSentByAccessory;
  size_t MessagesSentByAccessoryCount;
  const uint16_t* MessagesSentByAccessoryIds;
  uint8_t MessagesReceivedFromDevice;
  size_t MessagesReceivedFromDeviceCount;
  const uint16_t* MessagesReceivedFromDeviceIds;
  uint8_t PowerProvidingCapability;
  uint8_t MaximumCurrentDrawnFromDevice;
  uint8_t SupportedExternalAccessoryProtocol;
  uint8_t AppMatchTeamID;
  uint8_t CurrentLanguage;
  uint8_t SupportedLanguage;
  uint8_t SerialTransportComponent;
  uint8_t USBDeviceTransportComponent;
  uint8_t USBHostTransportComponent;
  uint8_t BluetoothTransportComponent;
  size_t iAP2HIDComponentCount;
  uint8_t VehicleInformationComponent;
  uint8_t VehicleStatusComponent;
  uint8_t LocationInformationComponent;
  size_t USBHostHIDComponentCount;
  size_t WirelessCarPlayTransportComponentCount;
  uint8_t BluetoothHIDComponent;
  size_t RouteGuidanceDisplayComponentCount;
  uint8_t ProductPlanUUID;
};


/// What StartCommunicationsUpdates asks for: the update's fields whose
/// flags are set.
struct VelmoraIAPCommunicationsUpdateAttributes : VelmoraIAPCommunicationsUpdate {};
/// What SendVehicleStatus tells the device.
struct VelmoraIAPVehicleStatusRecord : VelmoraIAPVehicleStatusData {};
/// One Bluetooth component of BluetoothComponentInformation.
struct VelmoraIAPBluetoothComponentInformation : VelmoraIAPBluetoothUpdateData {};

// ---- open -------------------------------------------------------------

/// This facade controls the device's life: needed for a custom
/// identification configuration and for a strict open.
#define VELMORA_IAP_OPEN_CONTROL_LIFECYCLE 0x04u
/// Deprecated: the media engine does not use the device (refused with a
/// strict open).
#define VELMORA_IAP_OPEN_DISABLE_MEDIA_ENGINE 0x10u
/// Reopens an open facade on its device with new callback instances.
#define VELMORA_IAP_OPEN_REOPEN 0x40u
/// Strict open: the identification configuration and a result instance
/// are required; the instance may correct a refused identification.
#define VELMORA_IAP_OPEN_STRICT 0x80u

class IVelmoraIAPIdentificationResult;
class IVelmoraIAPEAPAnnounce;
class IVelmoraIAPLocationInfo;
class IVelmoraIAPPowerUpdates;
class IVelmoraIAPCommunications;
class IVelmoraIAPVehicle;
class IVelmoraIAPBluetoothUpdates;
class IVelmoraIAPMediaLibraryAccess;
class IVelmoraIAPDestinationInfo;
class IVelmoraIAPWiFiInfoSharing;
class IVelmoraIAPAssistiveTouch;
class IVelmoraIAPOOBBTPairing;
class IVelmoraIAPVoiceOver;
class IVelmoraIAPRouteGuidance;
class IVelmoraIAPAppDiscovery;
class IVelmoraIAPBluetoothPairing;

/// What Open is given besides the URL and flags (may be null). A null
/// instance leaves its feature without a callback (on a reopen: with the
/// instance of the open before).
struct VelmoraIAPConfig {
  uint32_t max_probe_attempts;  ///< iAP version probes before giving up; handed to the device
  const char* topts;            ///< transport option text, or null
  IDaxPool* identify_config;    ///< custom identification configuration (copied), or null
  IVelmoraIAPIdentificationResult* identification_result;  ///< strict open only
  IVelmoraIAPEAPAnnounce* eap_announce;
  IVelmoraIAPLocationInfo* location_info;
  IVelmoraIAPPowerUpdates* power_updates;
  IVelmoraIAPCommunications* communications;
  IVelmoraIAPVehicle* vehicle;
  IVelmoraIAPBluetoothUpdates* bluetooth_updates;
  IVelmoraIAPDestinationInfo* destination_info;
  IVelmoraIAPWiFiInfoSharing* wifi_info_sharing;
  IVelmoraIAPAssistiveTouch* assistive_touch;
  IVelmoraIAPOOBBTPairing* oob_bt_pairing;
  IVelmoraIAPVoiceOver* voice_over;
  IVelmoraIAPRouteGuidance* route_guidance;
  IVelmoraIAPAppDiscovery* app_discovery;
  IVelmoraIAPBluetoothPairing* bluetooth_pairing;
};

/// What a successful Open reports.
struct VelmoraIAPOpenResult {
  uint32_t device_type;           ///< the device view's type word (iAP2: 0x34000000 in the top six bits)
  uint8_t file_transfer_version;  ///< iAP2 file-transfer session version, else 0
};

// ---- callback instances -----------------------------------------------
// The application implements these. They have no destructor slots: slot 0
// is the first callback. Every callback returns its result to the device.

/// The device refused the accessory's identification (strict opens). The
/// instance may fill updated_config (an empty metapool) and answer 0: the
/// identification configuration is then replaced by it and the device
/// identifies again. For iAP2, 40 repeats the same identification and 149
/// leaves the repair to the stack; anything else ends identification.
class IVelmoraIAPIdentificationResult {
 public:
  virtual VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* rejection, IDaxPool* updated_config) = 0;
  virtual VelmoraError OnIAP2Rejected(const VelmoraIAPIAP2Rejection* rejection, IDaxPool* updated_config) = 0;

 protected:
  ~IVelmoraIAPIdentificationResult() {}
};

/// External Accessory sessions. A session announced here is answered with
/// EAPSessionStatus; a packet announced with EAPPacketArrived is fetched
/// with EAPSessionRecv.
class IVelmoraIAPEAPAnnounce {
 public:
  virtual VelmoraError EAPSessionInitiated(uint16_t session, uint8_t protocol) = 0;
  virtual VelmoraError EndEAPSession(uint16_t session) = 0;
  virtual VelmoraError EAPPacketArrived(uint16_t session, uint16_t value) = 0;

 protected:
  ~IVelmoraIAPEAPAnnounce() {}
};

/// The device asks for location information (the NMEA sentence mask).
class IVelmoraIAPLocationInfo {
 public:
  virtual VelmoraError StartLocationInformation(uint32_t sentence_mask) = 0;
  virtual VelmoraError GPRMCDataStatusValuesNotification(uint32_t status_mask) = 0;
  virtual VelmoraError StopLocationInformation() = 0;

 protected:
  ~IVelmoraIAPLocationInfo() {}
};

class IVelmoraIAPPowerUpdates {
 public:
  virtual VelmoraError PowerUpdate(const VelmoraIAPPowerUpdateData* update) = 0;

 protected:
  ~IVelmoraIAPPowerUpdates() {}
};

class IVelmoraIAPCommunications {
 public:
  virtual VelmoraError CallStateUpdate(const VelmoraIAPCallStateUpdate* update) = 0;
  virtual VelmoraError CommunicationsUpdate(const VelmoraIAPCommunicationsUpdate* update) = 0;
  virtual VelmoraError ListUpdate(const VelmoraIAPListUpdate* update) = 0;

 protected:
  ~IVelmoraIAPCommunications() {}
};

class IVelmoraIAPVehicle {
 public:
  /// The device wants vehicle status with the values status names.
  virtual VelmoraError StartVehicleStatus(const VelmoraIAPVehicleStatusData* status) = 0;
  virtual VelmoraError StopVehicleStatus() = 0;

 protected:
  ~IVelmoraIAPVehicle() {}
};

class IVelmoraIAPBluetoothUpdates {
 public:
  virtual VelmoraError BluetoothConnectionUpdate(const VelmoraIAPBluetoothUpdateData* update) = 0;
  virtual VelmoraError InitialBluetoothComponentInformationRequest() = 0;

 protected:
  ~IVelmoraIAPBluetoothUpdates() {}
};

/// A media-library record the application may keep: AddRef it during the
/// callback and Release it when done; Get stays valid as long as the object.
class IVelmoraIAPManagedLibraryInformation : public IDaxUnknown {
 public:
  virtual const VelmoraIAPMediaLibraryInformation* Get() = 0;
};
/// The same for a media-library update.
class IVelmoraIAPManagedLibraryUpdate : public IDaxUnknown {
 public:
  virtual const MediaLibraryUpdateInfo* Get() = 0;
};

/// Where the application returns media items (valid during the callback).
class IVelmoraIAPMediaItemSink {
 public:
  /// Announces how many items follow (optional).
  virtual void Reserve(uint64_t count) = 0;
  /// Adds a copy of item: 0, 11 for null, 12 when it cannot be kept.
  virtual VelmoraError Append(const VelmoraIAPMediaItem* item) = 0;

 protected:
  ~IVelmoraIAPMediaItemSink() {}
};

/// The media-library client (StartMediaLibraryInformation).
class IVelmoraIAPMediaLibraryAccess {
 public:
  virtual VelmoraError OnMediaLibraryInformation(IVelmoraIAPManagedLibraryInformation* information) = 0;
  virtual VelmoraError OnMediaLibraryUpdate(IVelmoraIAPManagedLibraryUpdate* update) = 0;
  virtual VelmoraError GetMediaItem(uint64_t persistent_id, IVelmoraIAPMediaItemSink* sink) = 0;
  /// Appends the listing's entries; *total gets the whole listing's size.
  virtual VelmoraError GetCollectionListing(const VelmoraIAPCollectionListingRequest* request,
                                            IVelmoraIAPMediaItemSink* sink, uint64_t* total) = 0;
  /// Artwork of the now-playing item (blob may be null) and its duration.
  virtual VelmoraError OnArtwork(uint64_t persistent_id, IDaxBlob* artwork,
                                 const VelmoraIAPOptionalU32* duration_ms) = 0;
  virtual VelmoraError OnStatus(uint32_t mask) = 0;
  virtual VelmoraError StopWatching(uint32_t query_id) = 0;

 protected:
  ~IVelmoraIAPMediaLibraryAccess() {}
};

class IVelmoraIAPDestinationInfo {
 public:
  virtual VelmoraError DestinationInformation(const VelmoraIAPDestinationInformation* information) = 0;

 protected:
  ~IVelmoraIAPDestinationInfo() {}
};

class IVelmoraIAPWiFiInfoSharing {
 public:
  virtual VelmoraError WiFiInformation(const VelmoraIAPWiFiInformation* information) = 0;
  virtual VelmoraError RequestAccessoryWiFiConfigurationInformation() = 0;

 protected:
  ~IVelmoraIAPWiFiInfoSharing() {}
};

class IVelmoraIAPAssistiveTouch {
 public:
  virtual VelmoraError AssistiveTouchInformation(bool enabled) = 0;

 protected:
  ~IVelmoraIAPAssistiveTouch() {}
};

class IVelmoraIAPOOBBTPairing {
 public:
  virtual VelmoraError StartOOBBTPairing() = 0;
  /// The two blocks of the link-key information (secret: never log them).
  virtual VelmoraError OOBBTPairingLinkKeyInformation(uint64_t length1, const uint8_t* bytes1, uint64_t length2,
                                                      const uint8_t* bytes2) = 0;
  virtual VelmoraError StopOOBBTPairing() = 0;

 protected:
  ~IVelmoraIAPOOBBTPairing() {}
};

class IVelmoraIAPVoiceOver {
 public:
  /// Three (present, value) pairs, each one word: present flag in the low
  /// byte, value in the high byte.
  virtual VelmoraError VoiceOverUpdate(uint16_t pair1, uint16_t pair2, uint16_t pair3) = 0;
  virtual VelmoraError VoiceOverCursorUpdate(uint8_t present1, const char* text1, uint8_t present2, const char* text2,
                                             uint8_t present3, const char* text3, uint64_t count,
                                             const uint8_t* values) = 0;

 protected:
  ~IVelmoraIAPVoiceOver() {}
};

class IVelmoraIAPRouteGuidance {
 public:
  virtual VelmoraError RouteGuidanceUpdate(const VelmoraIAPRouteGuidanceUpdate* update) = 0;
  virtual VelmoraError RouteGuidanceManeuverUpdate(const VelmoraIAPRouteGuidanceManeuverInformation* update) = 0;
  virtual VelmoraError LaneGuidanceInfoUpdate(const VelmoraIAPLaneGuidanceInformation* update) = 0;

 protected:
  ~IVelmoraIAPRouteGuidance() {}
};

class IVelmoraIAPAppDiscovery {
 public:
  virtual VelmoraError AppDiscoveryUpdate(const VelmoraIAPAppDiscoveryUpdate* update) = 0;
  virtual VelmoraError AppDiscoveryAppIcon(const VelmoraIAPAppDiscoveryAppIcon* icon) = 0;

 protected:
  ~IVelmoraIAPAppDiscovery() {}
};

class IVelmoraIAPBluetoothPairing {
 public:
  /// The pairing data (secret: never log it).
  virtual VelmoraError StartBluetoothPairing(uint16_t component, uint64_t length, const uint8_t* bytes) = 0;
  virtual VelmoraError StopBluetoothPairing(uint16_t component, bool flag1, bool flag2, bool flag3) = 0;

 protected:
  ~IVelmoraIAPBluetoothPairing() {}
};

// ---- the facade ---------------------------------------------------------

// The device operations of the facade in slot order, one line each:
// X(slot, name, parameters, arguments, kind). FORWARD and LIBRARY hand
// their arguments to the device unchanged (LIBRARY: the media-library
// requests); OWN ones have steps of their own (see IVelmoraIAP). Every
// operation answers 13 while the facade has no device (before Open, after
// Close, while closing) and otherwise the device's result.
// A type of this header as the operation list names it; the plug-in, which
// reads the header inside a namespace, qualifies it.
#ifndef VELMORA_IAP_TYPE
#define VELMORA_IAP_TYPE(name) name
#endif

#define VELMORA_IAP_OPERATIONS(X) \
  X(7, IdentificationInformationUpdate, (const char* name, const char* model, const char* manufacturer, const char* serial, const char* firmware, const char* hardware, const char* language), (name, model, manufacturer, serial, firmware, hardware, language), FORWARD) \
  X(8, StartHID, (const char* component), (component), FORWARD) \
  X(9, SendHIDReport, (const char* component, const uint8_t* bytes, size_t size), (component, bytes, size), FORWARD) \
  X(10, StopHID, (const char* component), (component), FORWARD) \
  X(11, ResumeDefaultPlayback, (), (), FORWARD) \
  X(12, RequestAppLaunch, (const char* bundle_id, uint32_t alert), (bundle_id, alert), FORWARD) \
  X(13, EAPSessionStatus, (uint16_t s_id, int32_t status), (s_id, status), OWN) \
  X(14, EAPSessionRecv, (uint16_t s_id, IDaxBlob** pp), (s_id, pp), OWN) \
  X(15, EAPSessionPost, (uint16_t s_id, const uint8_t* data, size_t bytes), (s_id, data, bytes), OWN) \
  X(16, EAPSessionSend, (uint16_t s_id, const uint8_t* data, size_t bytes), (s_id, data, bytes), OWN) \
  X(17, SendLocationInformation, (size_t count, const char* const* messages), (count, messages), OWN) \
  X(18, StartMediaLibraryInformation, (VELMORA_IAP_TYPE(IVelmoraIAPMediaLibraryAccess)* paccess, uint32_t flags), (paccess, flags), OWN) \
  X(19, StopMediaLibraryInformation, (), (), OWN) \
  X(20, StartMediaLibraryUpdates, (const char* uid, const char* revision, uint64_t item_properties, uint32_t playlist_properties, uint64_t content_properties), (uid, revision, item_properties, playlist_properties, content_properties), LIBRARY) \
  X(21, StopMediaLibraryUpdates, (const char* uid), (uid), LIBRARY) \
  X(22, SetMediaLibraryStatus, (uint32_t status), (status), LIBRARY) \
  X(23, SignalMediaLibraryQueryUpdate, (uint32_t query_id), (query_id), LIBRARY) \
  X(24, SetMediaLibraryProgress, (const char* uid, uint32_t progress), (uid, progress), LIBRARY) \
  X(25, SendPlayMediaLibraryCommand, (const char* library_id, uint32_t command, bool has_index, uint32_t index, bool has_uid, uint64_t uid, bool has_cid, uint64_t cid, uint64_t uid_count, const uint64_t* uids), (library_id, command, has_index, index, has_uid, uid, has_cid, cid, uid_count, uids), OWN) \
  X(26, StartPowerUpdates, (const VELMORA_IAP_TYPE(VelmoraIAPPowerUpdateAttributes)* record), (record), FORWARD) \
  X(27, StopPowerUpdates, (), (), FORWARD) \
  X(28, SendPowerSourceUpdate, (const VELMORA_IAP_TYPE(VelmoraIAPPowerSourceUpdate)* record), (record), FORWARD) \
  X(29, StartCallStateUpdates, (uint32_t flags), (flags), FORWARD) \
  X(30, StopCallStateUpdates, (), (), FORWARD) \
  X(31, StartCommunicationsUpdates, (const VELMORA_IAP_TYPE(VelmoraIAPCommunicationsUpdateAttributes)* record), (record), FORWARD) \
  X(32, StopCommunicationsUpdates, (), (), FORWARD) \
  X(33, StartListUpdates, (const VELMORA_IAP_TYPE(VelmoraIAPListUpdateRequest)* record), (record), FORWARD) \
  X(34, StopListUpdates, (), (), FORWARD) \
  X(35, InitiateCall, (uint32_t type, const char* destination, uint32_t service, const char* address_book_id), (type, destination, service, address_book_id), FORWARD) \
  X(36, AcceptCall, (uint32_t action, const char* call_uuid), (action, call_uuid), FORWARD) \
  X(37, EndCall, (uint32_t action, const char* call_uuid), (action, call_uuid), FORWARD) \
  X(38, SwapCalls, (), (), FORWARD) \
  X(39, MergeCalls, (), (), FORWARD) \
  X(40, HoldStatusUpdate, (uint32_t status, const char* call_uuid), (status, call_uuid), FORWARD) \
  X(41, MuteStatusUpdate, (uint32_t status), (status), FORWARD) \
  X(42, SendDTMF, (uint32_t tone, const char* call_uuid), (tone, call_uuid), FORWARD) \
  X(43, SendVehicleStatus, (const VELMORA_IAP_TYPE(VelmoraIAPVehicleStatusRecord)* record), (record), FORWARD) \
  X(44, BluetoothComponentInformation, (uint32_t count, const VELMORA_IAP_TYPE(VelmoraIAPBluetoothComponentInformation)* records), (count, records), FORWARD) \
  X(45, StartBluetoothConnectionUpdates, (), (), FORWARD) \
  X(46, StopBluetoothConnectionUpdates, (), (), FORWARD) \
  X(47, StartDestinationInformation, (uint8_t flag), (flag), FORWARD) \
  X(48, StopDestinationInformation, (), (), FORWARD) \
  X(49, DestinationInformationStatus, (const char* identifier, uint32_t status, uint32_t value), (identifier, status, value), FORWARD) \
  X(50, RequestWiFiInformation, (), (), FORWARD) \
  X(51, AccessoryWiFiConfigurationInformation, (const VELMORA_IAP_TYPE(VelmoraIAPAccessoryWiFiConfiguration)* record), (record), FORWARD) \
  X(52, StartAssistiveTouch, (), (), FORWARD) \
  X(53, StopAssistiveTouch, (), (), FORWARD) \
  X(54, StartAssistiveTouchInformation, (), (), FORWARD) \
  X(55, StopAssistiveTouchInformation, (), (), FORWARD) \
  X(56, OOBBTPairingAccessoryInformation, (uint16_t component, uint32_t value), (component, value), FORWARD) \
  X(57, OOBBTPairingCompletionInformation, (uint8_t result), (result), FORWARD) \
  X(58, StartVoiceOver, (), (), FORWARD) \
  X(59, StopVoiceOver, (), (), FORWARD) \
  X(60, RequestVoiceOverMoveCursor, (uint32_t direction), (direction), FORWARD) \
  X(61, RequestVoiceOverActivateCursor, (), (), FORWARD) \
  X(62, RequestVoiceOverScrollPage, (uint32_t direction), (direction), FORWARD) \
  X(63, RequestVoiceOverSpeakText, (uint64_t flag, const char* text), (flag, text), FORWARD) \
  X(64, RequestVoiceOverPauseText, (), (), FORWARD) \
  X(65, RequestVoiceOverResumeText, (), (), FORWARD) \
  X(66, StartVoiceOverUpdates, (uint8_t a, uint8_t b, uint8_t c), (a, b, c), FORWARD) \
  X(67, StopVoiceOverUpdates, (), (), FORWARD) \
  X(68, RequestVoiceOverConfiguration, (uint32_t a, uint32_t b), (a, b), FORWARD) \
  X(69, StartVoiceOverCursorUpdates, (uint8_t a, uint8_t b, uint8_t c, int32_t d), (a, b, c, d), FORWARD) \
  X(70, StopVoiceOverCursorUpdates, (), (), FORWARD) \
  X(71, StartRouteGuidanceUpdates, (uint64_t count, const uint16_t* identifiers, uint8_t flag, int32_t value), (count, identifiers, flag, value), FORWARD) \
  X(72, StopRouteGuidanceUpdates, (uint64_t count, const uint16_t* identifiers), (count, identifiers), FORWARD) \
  X(73, StartAppDiscoveryUpdates, (const VELMORA_IAP_TYPE(VelmoraIAPAppDiscoveryRequest)* record), (record), FORWARD) \
  X(74, RequestAppDiscoveryAppIcons, (const VELMORA_IAP_TYPE(VelmoraIAPAppIconRequest)* record), (record), FORWARD) \
  X(75, StopAppDiscoveryUpdates, (), (), FORWARD) \
  X(76, BluetoothPairingAccessoryInformation, (uint16_t component, size_t size1, const uint8_t* bytes1, size_t size2, const uint8_t* bytes2, size_t size3, const uint8_t* bytes3, size_t size4, const uint8_t* bytes4), (component, size1, bytes1, size2, bytes2, size3, bytes3, size4, bytes4), FORWARD) \
  X(77, BluetoothPairingStatus, (uint16_t component, uint8_t status, size_t size, const char* text), (component, status, size, text), FORWARD)

/// The facade. Slots 0-4 are IDaxUnknown's, 5 Open, 6 Close, 7-77 the
/// device operations of VELMORA_IAP_OPERATIONS.
///
/// Own steps among them: EAPSessionStatus answers an announced session
/// (status 0 accepts, 1 removes, else 11; 23 without an EA announce
/// instance). EAPSessionRecv fetches an announced packet into *pp (a blob
/// the caller passes is refilled, else one is made; 11 for a null pp).
/// EAPSessionPost and EAPSessionSend hand data to a session in the device's
/// modes 0 and 1. SendLocationInformation sends NMEA sentences (12 for more
/// than 89478485). StartMediaLibraryInformation registers paccess (null:
/// the one registered before; 12 with none) and StopMediaLibraryInformation
/// ends the registration (0 even when the device fails; 13 without one).
/// SendPlayMediaLibraryCommand with a null identifier answers 11.
class IVelmoraIAP : public ::IDaxIAP {
 public:
  /// Opens the Apple device of szurl ("iap://<device>" or
  /// "iaptrack://<device>", scheme in any case; the device another process
  /// serves as "ddp://host:port?PATH=<that URL escaped>") with the
  /// VELMORA_IAP_OPEN_* flags and the callback instances of pconfig, and
  /// waits until the device has opened. out (required) is filled on
  /// success. 11 for a null or unknown URL or a wrong combination of flags
  /// and configuration; 12 out of memory; 13 when the facade is not closed
  /// (with VELMORA_IAP_OPEN_REOPEN: not open); else the device's result.
  virtual VelmoraError Open(const char* szurl, uint32_t flags, VelmoraIAPConfig* pconfig,
                            VelmoraIAPOpenResult* out) = 0;
  /// Ends the use of the device: 0, also when the device reports a
  /// failure; 13 when already closed or closing. An Open still waiting for
  /// the device is ended as well.
  virtual VelmoraError Close() = 0;

#define VELMORA_IAP_DECLARE_OPERATION(slot, name, params, args, kind) virtual VelmoraError name params = 0;
  VELMORA_IAP_OPERATIONS(VELMORA_IAP_DECLARE_OPERATION)
#undef VELMORA_IAP_DECLARE_OPERATION
};

#ifdef VELMORA_IAP_SDK_NAMESPACE
}  // namespace VELMORA_IAP_SDK_NAMESPACE
#endif

#endif  // VELMORA_IAP_SDK_H

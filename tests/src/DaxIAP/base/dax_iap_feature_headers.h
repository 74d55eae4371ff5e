#ifndef DAX_IAP_TEST_FEATURE_HEADERS_H
#define DAX_IAP_TEST_FEATURE_HEADERS_H

// Every feature interface of the plug-in, for the tests that go over all.
#include "DaxIAPAppDiscovery.h"
#include "DaxIAPAssistiveTouch.h"
#include "DaxIAPBluetoothPairing.h"
#include "DaxIAPBluetoothUpdates.h"
#include "DaxIAPCommunications.h"
#include "DaxIAPDestinationInfo.h"
#include "DaxIAPEAPAnnounce.h"
#include "DaxIAPLocationInfo.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPOOBBTPairing.h"
#include "DaxIAPPowerUpdates.h"
#include "DaxIAPRouteGuidance.h"
#include "DaxIAPVehicleStatus.h"
#include "DaxIAPVoiceOver.h"
#include "DaxIAPWiFiInfoSharing.h"

#endif  // DAX_IAP_TEST_FEATURE_HEADERS_H

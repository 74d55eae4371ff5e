/*
 * Holds the settings and callbacks of one open request and manages the references behind them.
 * SetPool is the only place where a pool reference is taken, and CopyFrom goes through it. Clear
 * drops the pool and the callbacks, and the destructor relies on it. The two media engine queries
 * read the pool first and use media_engine_off as the fallback.
 */
#include "DaxIAPOpenParameters.h"

DaxIAPOpenParameters::DaxIAPOpenParameters()
    : identification_pool(nullptr),
      max_probe_attempts(0),
      connector(0),
      strict(0),
      full_authentication(0),
      carplay(0),
      media_engine_off(0),
      reopen(0) {}

DaxIAPOpenParameters::~DaxIAPOpenParameters() { Clear(); }

// Taking the new reference first keeps a pool alive when it is set again: a count of 1 goes to 2
// and back to 1, never to 0.
void DaxIAPOpenParameters::SetPool(IDaxPool* pool) {
  if (pool) pool->AddRef();
  DaxSafeRelease(identification_pool);
  identification_pool = pool;
}

// Only references are dropped here. The probe count, the transport options and the option bytes
// keep their values.
void DaxIAPOpenParameters::Clear() {
  DaxSafeRelease(identification_pool);
  identification_result.reset();
  eap_announce.reset();
  location_info.reset();
  power_updates.reset();
  communications.reset();
  vehicle_status.reset();
  bluetooth_updates.reset();
  media_library_access.reset();
  destination_info.reset();
  wifi_info_sharing.reset();
  assistive_touch.reset();
  oob_bt_pairing.reset();
  voice_over.reset();
  route_guidance.reset();
  app_discovery.reset();
  bluetooth_pairing.reset();
}

VelmoraError DaxIAPOpenParameters::CopyFrom(const DaxIAPOpenParameters& source) {
  SetPool(source.identification_pool);  // AddRef before Release
  if (&source == this) return DAX_OK;
  // DaxSharedRef's assignment raises the new count before it drops the old.
  identification_result = source.identification_result;
  eap_announce = source.eap_announce;
  location_info = source.location_info;
  power_updates = source.power_updates;
  communications = source.communications;
  vehicle_status = source.vehicle_status;
  bluetooth_updates = source.bluetooth_updates;
  media_library_access = source.media_library_access;
  destination_info = source.destination_info;
  wifi_info_sharing = source.wifi_info_sharing;
  assistive_touch = source.assistive_touch;
  oob_bt_pairing = source.oob_bt_pairing;
  voice_over = source.voice_over;
  route_guidance = source.route_guidance;
  app_discovery = source.app_discovery;
  bluetooth_pairing = source.bluetooth_pairing;
  max_probe_attempts = source.max_probe_attempts;
  // The error is held until the end so that a failed text copy does not leave the option bytes
  // below stale.
  VelmoraError err = transport_options.assign(source.transport_options);
  connector = source.connector;
  strict = source.strict;
  full_authentication = source.full_authentication;
  carplay = source.carplay;
  media_engine_off = source.media_engine_off;
  reopen = source.reopen;
  return err;
}

// A readable flags value overrides media_engine_off entirely: flags of 4 give 1 even when that
// byte is set, and flags of 2 give 0.
uint8_t DaxIAPOpenParameters::IsMediaEngineEnabledIAP2() const {
  uint32_t flags = 0;
  if (identification_pool &&
      identification_pool->GetUint32(DAXMETANAME_IAP_IAP2_CONFIG_FLAGS, 0, 0, &flags) == DAX_OK)
    return (flags & 3u) ? 0 : 1;
  return media_engine_off ? 0 : 1;
}

uint8_t DaxIAPOpenParameters::IsMediaEngineEnabledIAP1() const {
  uint32_t flags = 0;
  if (identification_pool &&
      identification_pool->GetUint32(DAXMETANAME_IAP_IAP1_CONFIG_FLAGS, 0, 0, &flags) == DAX_OK)
    return (flags & 3u) ? 0 : 1;
  return media_engine_off ? 0 : 1;
}

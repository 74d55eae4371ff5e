// Fuzz target of what the device sends the iAP1 engine's notification and
// accessory-service handlers, and of the URLs the iAP1 device's
// GetContainerInfo takes. The first byte picks the mode:
//   0: a sequence of device commands to one engine over a scripted
//      transport, each [length][selector][payload...]; the selector picks
//      the handler: PlayStatusChangeNotification, RemoteEventNotification,
//      iPodNotification, SetAccessoryData (so section sequences build up
//      across records), SetAccessoryControl, GetAccessoryControl,
//      iPodDataTransfer, OpenDataSessionForProtocol, CloseDataSession,
//      SetAccessoryStatusNotification, and iPodNotification type 17
//      (Bluetooth connection status); the engine has a location and a
//      Bluetooth client, a Bluetooth component with an address, and an
//      owner that keeps sessions as the registry does;
//   1: the rest as a URL to GetContainerInfo of an iAP1 device.
// Seeds: dax_iap1_services_fuzzer_seeds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "DaxIAP1.h"
#include "DaxIAP1Device.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "base/DaxIAPBluetoothUpdates.h"
#include "base/DaxIAPLocationInfo.h"
#include "fuzz/fuzz_target.h"
#include "iap1_link_support.h"
#include "scripted_transport.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Bytes;

/// Sessions as the registry keeps them: opened, data checked and stored,
/// closed (118 for an unknown one).
class FuzzSessions : public dax_iap_test::NullIAP1Owner {
 public:
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& r) override {
    switch (r.Activity) {
      case 0: m_open.insert(r.SessionIdentifier); return DAX_OK;
      case 2: return m_open.erase(r.SessionIdentifier) ? DAX_OK : DAXERR_NOT_FOUND;
      case 3: return m_open.count(r.SessionIdentifier) ? DAX_OK : DAXERR_NOT_FOUND;
      default: return 1;
    }
  }
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& r, DaxArray<uint8_t>&) override {
    return m_open.count(r.SessionIdentifier) ? DAX_OK : DAXERR_NOT_FOUND;
  }

 private:
  std::set<uint16_t> m_open;  // the control thread is the only caller
};

class FuzzLocation : public IDaxIAPLocationInfo {
 public:
  VelmoraError OnLocationInfoActivity(int32_t, uint32_t) override { return DAX_OK; }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override { return DAX_OK; }
};

class FuzzBluetooth : public IDaxIAPBluetoothUpdates {
 public:
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>&) override { return DAX_OK; }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override { return DAX_OK; }
};

/// Which handler a record's selector reaches: lingo and command, and a
/// prefix put before the record's payload.
struct Target {
  uint8_t lingo;
  uint16_t command;
  int prefix;  ///< -1: none
};
const Target kServiceTargets[] = {
    {0x04, 0x0027, -1}, {0x03, 0x09, -1}, {0x00, 0x4A, -1}, {0x0E, 0x08, -1}, {0x0E, 0x05, -1}, {0x0E, 0x03, -1},
    {0x00, 0x43, -1},   {0x00, 0x3F, -1}, {0x00, 0x40, -1}, {0x00, 0x46, -1}, {0x00, 0x4A, 17},
};

void Commands(const uint8_t* data, size_t size) {
  auto wire = std::make_shared<dax_iap_test::Wire>();
  dax_iap_test::WireHook hook{wire};
  // Nothing answers: a handler's waits end at the short command time-out.
  wire->reply = [](const Bytes&, int) { return std::vector<Bytes>{}; };
  DaxIAPTransport transport;
  ctli_create_params params{};
  params.url = "usb://1-1";
  if (transport.Create(&params, nullptr) != DAX_OK) return;
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
  pool->AddUint32(DAXMETANAME_IAP_COMMAND_TIMEOUT, 0, 20);
  pool->AddUint32(DAXMETANAME_IAP_TRANSPORT_TYPE, 1, 2);
  pool->AddUint64(DAXMETANAME_IAP_BT_MAC_ADDRESS, 1, 0x0A0B0C0D0E0Full);
  FuzzSessions owner;
  FuzzLocation location;
  FuzzBluetooth bluetooth;
  DaxIAPOpenParameters open;
  open.SetPool(pool);
  open.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&location);
  open.bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>::Plain(&bluetooth);
  {
    DaxIAP1 engine;
    if (engine.Create(open, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr, &owner) == DAX_OK) {
      size_t at = 0;
      while (at + 2 <= size) {
        size_t length = data[at];
        const Target& t = kServiceTargets[data[at + 1] % (sizeof kServiceTargets / sizeof kServiceTargets[0])];
        at += 2;
        if (length > size - at) length = size - at;
        const size_t prefix = t.prefix >= 0 ? 1 : 0;
        Bytes payload(prefix + length);
        if (prefix) payload[0] = static_cast<uint8_t>(t.prefix);
        if (length) memcpy(payload.data() + prefix, data + at, length);
        at += length;
        dax_iap_test::PlainCmd cmd(t.lingo, t.command, -1, static_cast<int32_t>(at & 0xFFFF), payload);
        engine.OnDeviceCommand(cmd.cmd);
      }
    }
    transport.Abort();
    engine.Delete();
  }
  transport.Delete();
  pool->Release();
}

class FuzzErrors : public IDaxIAPDeviceErrorSink {
 public:
  void OnIAPDeviceError(VelmoraError) override {}
};

/// One iAP1 device, made once over a scripted device that never answers
/// (its Create ends at the identification's time-out with every member
/// made), for the URL mode.
struct ContainerDevice {
  std::shared_ptr<dax_iap_test::Wire> wire = std::make_shared<dax_iap_test::Wire>();
  dax_iap_test::WireHook hook{wire};
  DaxIAPTransport transport;
  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters params;
  FuzzErrors errors;
  DaxIAP1Device device;
  ContainerDevice() {
    wire->reply = [](const Bytes&, int) { return std::vector<Bytes>{}; };
    ctli_create_params create{};
    create.url = "usb://1-1";
    transport.Create(&create, nullptr);
    DaxCreatePool(&pool);
    pool->AddUint32(DAXMETANAME_IAP_COMMAND_TIMEOUT, 0, 20);
    params.SetPool(pool);
    DaxIAPSinks sinks{nullptr, nullptr, &errors};
    device.Create("usb://1-1", params, sinks, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr);
  }
};

void Container(const uint8_t* data, size_t size) {
  // Lives for the whole run: made once, torn down with the process.
  static ContainerDevice* made = new ContainerDevice();
  std::string url(reinterpret_cast<const char*>(data), size);
  int32_t container = 0;
  made->device.GetContainerInfo(url.c_str(), &container);
  made->device.GetContainerInfo(url.c_str(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A malformed input is an error line of the code under test; written
  // out, the lines would cost many times the input itself.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 1) return 0;
  if (data[0] % 2 == 0)
    Commands(data + 1, size - 1);
  else
    Container(data + 1, size - 1);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x07\x08\x0A\x11\x17\x3F\x43\xFF-=&?", 18);
  corpus.rounds = 200;
  return corpus;
}

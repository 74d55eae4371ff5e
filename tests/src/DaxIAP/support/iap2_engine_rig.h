#ifndef DAX_IAP_TEST_IAP2_ENGINE_RIG_H
#define DAX_IAP_TEST_IAP2_ENGINE_RIG_H

// The protocol engine over a scripted transport whose far end is a scripted
// Apple device, with a device listener that records every call: what the
// engine tests start from.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "DaxIAP2.h"
#include "eventually.h"
#include "iap2_describing_listener.h"
#include "iap2_scripted_device.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {

/// The device object's side: every listener call as one line of text.
class RecordingDeviceListener : public Iap2DescribingListener {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  /// Waits (30 s at most) until a call equal to line was heard.
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& c : m_calls)
        if (c == line) return true;
      return false;
    });
  }
  /// Drops the calls heard so far (see Iap2ScriptedDevice::Forget).
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }
  VelmoraError answer = DAX_OK;  ///< what every operation returns

 private:
  VelmoraError Note(const std::string& line) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(line);
    }
    m_changed.notify_all();
    return answer;
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;
};

/// A control message as the device writes it: parameters {id, data}.
struct Iap2Param {
  uint16_t id;
  Bytes data;
};
inline Bytes Iap2ControlMessage(uint16_t id, const std::vector<Iap2Param>& params = {}) {
  Bytes out = {0x40, 0x40, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  for (const auto& p : params) {
    size_t length = p.data.size() + 4;
    out.insert(out.end(), {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                           static_cast<uint8_t>(p.id >> 8), static_cast<uint8_t>(p.id)});
    out.insert(out.end(), p.data.begin(), p.data.end());
  }
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  return out;
}

/// The identification pool of a test: keys set by the test.
class TestPool {
 public:
  TestPool() { DaxCreatePool(&pool); }
  ~TestPool() {
    if (pool) pool->Release();
  }
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;
  TestPool& U32(const char* key, uint32_t index, uint32_t value) {
    pool->AddUint32(key, index, value);
    return *this;
  }
  TestPool& Text(const char* key, uint32_t index, const char* value) {
    pool->AddString(key, index, value);
    return *this;
  }
  IDaxPool* pool = nullptr;
};

/// Makes c the client of every feature interface it implements (plain
/// references: c outlives the engine).
template <class C>
void AttachFeatureClients(DaxIAPOpenParameters* open, C* c) {
#define IAP2_RIG_ATTACH(Interface, slot) \
  if constexpr (std::is_base_of<Interface, C>::value) open->slot = DaxSharedRef<Interface>::Plain(c)
  IAP2_RIG_ATTACH(IDaxIAPLocationInfo, location_info);
  IAP2_RIG_ATTACH(IDaxIAPVehicleStatus, vehicle_status);
  IAP2_RIG_ATTACH(IDaxIAPPowerUpdates, power_updates);
  IAP2_RIG_ATTACH(IDaxIAPCommunications, communications);
  IAP2_RIG_ATTACH(IDaxIAPDestinationInfo, destination_info);
  IAP2_RIG_ATTACH(IDaxIAPRouteGuidance, route_guidance);
  IAP2_RIG_ATTACH(IDaxIAPAppDiscovery, app_discovery);
  IAP2_RIG_ATTACH(IDaxIAPWiFiInfoSharing, wifi_info_sharing);
  IAP2_RIG_ATTACH(IDaxIAPAssistiveTouch, assistive_touch);
  IAP2_RIG_ATTACH(IDaxIAPVoiceOver, voice_over);
  IAP2_RIG_ATTACH(IDaxIAPBluetoothPairing, bluetooth_pairing);
  IAP2_RIG_ATTACH(IDaxIAPOOBBTPairing, oob_bt_pairing);
#undef IAP2_RIG_ATTACH
}

/// A transport on a fresh wire with its scripted device, a recording
/// listener and an engine not yet created. The destructor aborts the
/// transport and deletes the engine.
struct Iap2EngineRig {
  explicit Iap2EngineRig(uint32_t protocol = 1) : wire(std::make_shared<Wire>()), hook(wire), device(wire) {
    wire->SetProtocol(protocol);
    ctli_create_params params{};
    params.url = "usb://1-1";
    transport_created = transport.Create(&params, nullptr);
    open.SetPool(pool.pool);
    record = {&transport, nullptr, nullptr};
  }
  ~Iap2EngineRig() { Stop(); }
  Iap2EngineRig(const Iap2EngineRig&) = delete;
  Iap2EngineRig& operator=(const Iap2EngineRig&) = delete;

  VelmoraError Create() { return engine.Create(&open, record, options, &listener); }
  std::future<VelmoraError> CreateLater() {
    return std::async(std::launch::async, [this] { return Create(); });
  }
  void Stop() {
    transport.Abort();
    engine.Delete();
  }
  /// The accessory's control messages the device took, in order.
  std::vector<Bytes> Control() { return device.Taken(1); }
  /// Waits (30 s at most) until the device took n control payloads.
  bool WaitControl(size_t n) {
    return Eventually([&] { return device.Taken(1).size() >= n; });
  }

  std::shared_ptr<Wire> wire;
  WireHook hook;
  Iap2ScriptedDevice device;
  DaxIAPTransport transport;
  VelmoraError transport_created;
  TestPool pool;
  DaxIAPOpenParameters open;
  DaxIAP2TransportRecord record;
  IDaxOptions* options = nullptr;  ///< not owned
  RecordingDeviceListener listener;
  DaxIAP2 engine;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP2_ENGINE_RIG_H

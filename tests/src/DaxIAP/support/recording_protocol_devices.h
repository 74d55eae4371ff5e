#ifndef DAX_IAP_TEST_RECORDING_PROTOCOL_DEVICES_H
#define DAX_IAP_TEST_RECORDING_PROTOCOL_DEVICES_H

// Protocol devices for the device core's tests: they record every call the
// core makes ("Create", "Release", "StopPowerUpdates(0)", ...) and answer
// Create from a script, so that the connection, open and close of the core
// run to the end without a protocol stack. Installed through the same seam
// the stacks use (DaxIAPInstallProtocolStacks).

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "DaxIAPProtocolDevices.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {

/// What the recording devices share with the test.
struct ProtocolScript {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;           ///< "iAP1 Create", "iAP2 Release", ...
  std::deque<VelmoraError> create_results;  ///< Create's answers in turn; then 0
  /// Create reads the transport until it fails (a stack starting its link)
  /// and returns that error.
  bool create_reads_transport = false;
  /// Result of the protocol-device allocation (12 to fail it).
  VelmoraError allocation = DAX_OK;
  int alive = 0;
  IDaxPool* last_pool = nullptr;  ///< identification pool of the last Create (borrowed)
  IDaxIAPLocationInfo* location_holder = nullptr;  ///< the device's holder the stack would call
  IDaxIAPDeviceErrorSink* error_sink = nullptr;
  IDaxIAPEAPActivitySink* eap_sink = nullptr;

  /// Back to a fresh script (between the cases of a table).
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    create_results.clear();
    create_reads_transport = false;
    allocation = DAX_OK;
    last_pool = nullptr;
    location_holder = nullptr;
  }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool Has(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& c : calls)
      if (c == call) return true;
    return false;
  }
  VelmoraError NextCreate(const char* stack, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                          const DaxIAPComponents& components) {
    VelmoraError result = DAX_OK;
    bool read = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(std::string(stack) + " Create");
      last_pool = params.identification_pool;
      location_holder = params.location_info.get();
      error_sink = sinks.error;
      eap_sink = sinks.eap;
      if (!create_results.empty()) {
        result = create_results.front();
        create_results.pop_front();
      }
      read = create_reads_transport;
      changed.notify_all();
    }
    if (read) {
      for (;;) {
        DaxArray<uint8_t> chunk;
        VelmoraError err = components.transport->Recv(chunk);
        if (err) return err;
      }
    }
    return result;
  }
};

class RecordingIAP1Device final : public DaxIAP1ProtocolDevice {
 public:
  explicit RecordingIAP1Device(ProtocolScript* script) : m_script(script) {
    std::lock_guard<std::mutex> lock(script->mutex);
    ++script->alive;
  }
  void Release() override {
    m_script->Record("iAP1 Release");
    {
      std::lock_guard<std::mutex> lock(m_script->mutex);
      --m_script->alive;
    }
    delete this;
  }
  VelmoraError Create(const char*, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                      const DaxIAPComponents& components, IDaxOptions*) override {
    return m_script->NextCreate("iAP1", params, sinks, components);
  }
  VelmoraError ReCreate(const char*, DaxIAPOpenParameters&) override {
    m_script->Record("iAP1 ReCreate");
    return DAX_OK;
  }
  VelmoraError StopBluetoothConnectionUpdates() override { return Stop("StopBluetoothConnectionUpdates()"); }

 private:
  VelmoraError Stop(const std::string& call) {
    m_script->Record("iAP1 " + call);
    return DAX_OK;
  }
  ProtocolScript* m_script;
};

class RecordingIAP2Device final : public DaxIAP2ProtocolDevice {
 public:
  explicit RecordingIAP2Device(ProtocolScript* script) : m_script(script) {
    std::lock_guard<std::mutex> lock(script->mutex);
    ++script->alive;
  }
  void Release() override {
    m_script->Record("iAP2 Release");
    {
      std::lock_guard<std::mutex> lock(m_script->mutex);
      --m_script->alive;
    }
    delete this;
  }
  VelmoraError Create(const char*, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                      const DaxIAPComponents& components, IDaxOptions*) override {
    return m_script->NextCreate("iAP2", params, sinks, components);
  }
  VelmoraError StopPowerUpdates(uint8_t send) override { return Stop("StopPowerUpdates", send); }
  VelmoraError StopListUpdates(uint8_t send) override { return Stop("StopListUpdates", send); }
  VelmoraError StopCommunicationsUpdates(uint8_t send) override { return Stop("StopCommunicationsUpdates", send); }
  VelmoraError StopCallStateUpdates(uint8_t send) override { return Stop("StopCallStateUpdates", send); }
  VelmoraError StopBluetoothConnectionUpdates(uint8_t send) override {
    return Stop("StopBluetoothConnectionUpdates", send);
  }
  VelmoraError StopMediaLibraryUpdates(const char* uid) override {
    m_script->Record(std::string("iAP2 StopMediaLibraryUpdates(") + uid + ")");
    return DAX_OK;
  }
  VelmoraError StopMediaLibraryInformation() override { return Stop("StopMediaLibraryInformation"); }
  VelmoraError StopDestinationInformation() override { return Stop("StopDestinationInformation"); }
  VelmoraError StopAssistiveTouchInformation() override { return Stop("StopAssistiveTouchInformation"); }
  VelmoraError StopAssistiveTouch() override { return Stop("StopAssistiveTouch"); }
  VelmoraError StopVoiceOverCursorUpdates() override { return Stop("StopVoiceOverCursorUpdates"); }
  VelmoraError StopVoiceOverUpdates() override { return Stop("StopVoiceOverUpdates"); }
  VelmoraError StopVoiceOver() override { return Stop("StopVoiceOver"); }
  VelmoraError StopRouteGuidanceUpdates(uint64_t count, const uint16_t*) override {
    return Stop("StopRouteGuidanceUpdates", static_cast<int>(count));
  }
  VelmoraError StopAppDiscoveryUpdates() override { return Stop("StopAppDiscoveryUpdates"); }

 private:
  VelmoraError Stop(const std::string& call, int argument = -1) {
    m_script->Record("iAP2 " + call + "(" + (argument >= 0 ? std::to_string(argument) : "") + ")");
    return DAX_OK;
  }
  ProtocolScript* m_script;
};

/// Installs recording devices sharing script while it lives.
class RecordingStacks {
 public:
  explicit RecordingStacks(ProtocolScript* script) {
    s_script = script;
    static const DaxIAPProtocolStacks kStacks = {&MakeIAP1, &MakeIAP2};
    DaxIAPInstallProtocolStacks(&kStacks);
  }
  ~RecordingStacks() {
    DaxIAPInstallProtocolStacks(nullptr);
    s_script = nullptr;
  }
  RecordingStacks(const RecordingStacks&) = delete;
  RecordingStacks& operator=(const RecordingStacks&) = delete;

 private:
  static VelmoraError MakeIAP1(DaxIAP1ProtocolDevice** out) {
    if (s_script->allocation) return s_script->allocation;
    *out = new RecordingIAP1Device(s_script);
    return DAX_OK;
  }
  static VelmoraError MakeIAP2(DaxIAP2ProtocolDevice** out) {
    if (s_script->allocation) return s_script->allocation;
    *out = new RecordingIAP2Device(s_script);
    return DAX_OK;
  }
  static inline ProtocolScript* s_script = nullptr;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_RECORDING_PROTOCOL_DEVICES_H
